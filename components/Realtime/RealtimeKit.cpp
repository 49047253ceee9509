// SPDX-License-Identifier: GPL-3.0-or-later
#include "RealtimeKit.h"

#include "ProgramModule.h"
#include "RealtimeKitEntry.h"

#include <dlfcn.h>

namespace {
constexpr const char *kEntry = "kavelwinAskRealtimeKit";
} // namespace

RealtimeKit::Grant RealtimeKit::makeCallingThreadRealtime(int priority)
{
    Grant grant;
    // Never closed: a grant's guard against overrunning its bound lives in the module.
    const ProgramModule::Opened module = ProgramModule::open(KAVEL_REALTIME_MODULE);
    if (!module.found) {
        grant.refusal = QStringLiteral("its client %1 is not installed beside the program").arg(QStringLiteral(KAVEL_REALTIME_MODULE));
        return grant;
    }
    const auto ask = module.handle ? reinterpret_cast<decltype(&kavelwinAskRealtimeKit)>(::dlsym(module.handle, kEntry))
                                   : nullptr;
    // Two failures meet here: a module that did not load left its reason in module.error, while a
    // missing entry leaves it in dlerror().
    if (!ask) {
        grant.refusal = QStringLiteral("cannot load its client: %1")
                            .arg(module.handle ? QString::fromLocal8Bit(::dlerror()) : module.error);
        return grant;
    }
    // Runs on the calling thread, which is the one the module asks for, and blocks during its bus
    // calls.
    ask(priority, &grant);
    return grant;
}
