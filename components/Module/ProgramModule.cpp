// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProgramModule.h"

#include <QByteArray>
#include <QList>

#include <climits>

#include <dlfcn.h>
#include <unistd.h>

namespace ProgramModule {
namespace {
// Gives the candidates in the order open() tries them. When the program's own path cannot be read
// the list is empty, and open() reports the module as not found.
QList<QByteArray> places(const char *fileName)
{
    char self[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (size <= 0)
        return {};
    QByteArray folder(self, size);
    // The slash stays, so "/opt/bin/prog" becomes "/opt/bin/" and names can be appended directly.
    folder.truncate(folder.lastIndexOf('/') + 1);
    return {folder + fileName, folder + KAVEL_MODULE_DIR_FROM_PROGRAM "/" + fileName};
}
} // namespace

Opened open(const char *fileName)
{
    Opened opened;
    for (const QByteArray &place : places(fileName)) {
        if (::access(place.constData(), F_OK) != 0)
            continue;
        opened.found = true;
        // The first file that exists decides: if it fails to load, the next place is not tried.
        opened.handle = ::dlopen(place.constData(), RTLD_NOW | RTLD_LOCAL);
        if (!opened.handle)
            opened.error = QString::fromLocal8Bit(::dlerror());
        return opened;
    }
    return opened;
}

} // namespace ProgramModule
