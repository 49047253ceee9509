// STUB (catalogue owner): the command handlers of TForm1 and their wiring.
#include "Kavelwin.h"
void TForm1::connectCatalogue() {}
