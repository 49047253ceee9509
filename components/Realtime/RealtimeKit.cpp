// SPDX-License-Identifier: GPL-3.0-or-later
#include "RealtimeKit.h"

#include "RealtimeKitEntry.h"

#include <QByteArray>
#include <QList>

#include <climits>

#include <dlfcn.h>
#include <unistd.h>

namespace {
constexpr const char *kEntry = "kavelwinAskRealtimeKit";

// Beside the program in a build tree, in the program's own folder once installed: found from
// the program's file, so an installation never loads another one's client.
QList<QByteArray> modulePlaces()
{
    char self[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (size <= 0)
        return {};
    QByteArray folder(self, size);
    folder.truncate(folder.lastIndexOf('/') + 1);
    return {folder + KAVEL_REALTIME_MODULE, folder + KAVEL_REALTIME_MODULE_INSTALLED};
}
} // namespace

RealtimeKit::Grant RealtimeKit::makeCallingThreadRealtime(int priority)
{
    Grant grant;
    for (const QByteArray &place : modulePlaces()) {
        if (::access(place.constData(), F_OK) != 0)
            continue;
        // Never closed: a grant's guard against overrunning its bound lives in it.
        void *module = ::dlopen(place.constData(), RTLD_NOW | RTLD_LOCAL);
        const auto ask = module ? reinterpret_cast<decltype(&kavelwinAskRealtimeKit)>(::dlsym(module, kEntry)) : nullptr;
        if (!ask) {
            grant.refusal = QStringLiteral("cannot load its client: %1").arg(QString::fromLocal8Bit(::dlerror()));
            return grant;
        }
        ask(priority, &grant);
        return grant;
    }
    grant.refusal = QStringLiteral("its client %1 is not installed beside the program").arg(QStringLiteral(KAVEL_REALTIME_MODULE));
    return grant;
}
