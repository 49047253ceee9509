// SPDX-License-Identifier: GPL-3.0-or-later
#include "HomeDirectory.h"

#include <QByteArray>

#include <pwd.h>
#include <unistd.h>

void settleHomeDirectory()
{
    // Qt takes a missing HOME for the root folder, and would look for settings in /.config.
    if (qgetenv("HOME").startsWith('/'))
        return;
    if (const passwd *user = ::getpwuid(::geteuid()); user && user->pw_dir && user->pw_dir[0] == '/')
        qputenv("HOME", user->pw_dir);
}
