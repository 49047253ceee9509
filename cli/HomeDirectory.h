// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A start without HOME (env -i, some service managers) is given the user's home from the
// password database, so the settings the window's user chose are the ones it reads.
void settleHomeDirectory();
