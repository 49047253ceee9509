// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once


class QWidget;

// Window-level settings the form description cannot hold: the outer size including the
// frame, the place on the screen, the look of the controls and the monitor's caret.
void prepareMainWindow(QWidget *form);
