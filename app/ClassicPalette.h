// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPalette>

// The classic desktop colours every control starts from.
QPalette classicPalette();
