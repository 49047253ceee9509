#pragma once
// STUB (layout owner)
void installFontSubstitutes();
