#include "Widgets.h"
void prepareMainWindow(QWidget *) {}
