// SPDX-License-Identifier: GPL-3.0-or-later
#include "WindowModule.h"

#include "Report.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <climits>

#include <dlfcn.h>
#include <unistd.h>

namespace {
constexpr const char *kEntry = "kavelwinRunWindow";

// Beside the program in a build tree, in the program's library folder once installed. Found
// from the program's own file, so a copy of the tree or an installation under another prefix
// finds its own module and never another one's.
QList<QByteArray> modulePlaces()
{
    char self[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (size <= 0)
        return {};
    QByteArray folder(self, size);
    folder.truncate(folder.lastIndexOf('/') + 1);
    return {folder + KAVEL_WINDOW_MODULE, folder + KAVEL_WINDOW_MODULE_INSTALLED};
}
} // namespace

int runWindow(const CommandLine &options, int argc, char *argv[])
{
    const QList<QByteArray> places = modulePlaces();
    for (const QByteArray &place : places) {
        if (::access(place.constData(), F_OK) != 0)
            continue;
        // Never closed: the window's objects and its exit handlers live in it until the end.
        void *module = ::dlopen(place.constData(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            Report::say(QStringLiteral("cannot load the window: %1").arg(QString::fromLocal8Bit(::dlerror())));
            return 1;
        }
        const auto run = reinterpret_cast<decltype(&kavelwinRunWindow)>(::dlsym(module, kEntry));
        if (!run) {
            Report::say(QStringLiteral("cannot load the window: %1").arg(QString::fromLocal8Bit(::dlerror())));
            return 1;
        }
        return run(options, argc, argv);
    }
    Report::say(QStringLiteral("cannot load the window: %1 is not installed beside the program")
                    .arg(QStringLiteral(KAVEL_WINDOW_MODULE)));
    return 1;
}
