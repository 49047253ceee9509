// STUB: the script upload handlers of TForm1 and their wiring.
#include "Kavelwin.h"
void TForm1::connectUpload() {}
void TForm1::Timer1Timer(QObject *) {}
