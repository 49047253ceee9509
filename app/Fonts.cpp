#include "Fonts.h"
void installFontSubstitutes() {}
