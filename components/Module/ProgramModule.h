// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The program's own modules (the window, the real-time client) are found from the program's
// file: beside it in a build tree, in its private folder once installed. So a copy of the tree
// or an installation under another prefix loads its own and never another one's.
namespace ProgramModule {

struct Opened
{
    void *handle = nullptr; // never closed: what the module holds lives until the end
    bool found = false;     // a file of that name was there
    QString error;          // the loader's words where it was found and did not load
};

Opened open(const char *fileName);

} // namespace ProgramModule
