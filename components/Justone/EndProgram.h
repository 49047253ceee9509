// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Thrown from a constructor when the program must end before anything is shown or opened (the
// guard, when another instance runs): main() catches it and ends with its exit code.
struct EndProgram
{
    int exitCode = 0;
};
