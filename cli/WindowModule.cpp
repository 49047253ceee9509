// SPDX-License-Identifier: GPL-3.0-or-later
#include "WindowModule.h"

#include "ProgramModule.h"
#include "Report.h"

#include <dlfcn.h>

namespace {
// Must match the extern "C" name in WindowModule.h letter for letter: dlsym looks it up as text,
// so the compiler notices no mismatch.
constexpr const char *kEntry = "kavelwinRunWindow";
} // namespace

int runWindow(const CommandLine &options, int argc, char *argv[])
{
    const ProgramModule::Opened module = ProgramModule::open(KAVEL_WINDOW_MODULE);
    if (!module.found) {
        Report::say(QStringLiteral("cannot load the window: %1 is not installed beside the program")
                        .arg(QStringLiteral(KAVEL_WINDOW_MODULE)));
        return 1;
    }
    if (!module.handle) {
        Report::say(QStringLiteral("cannot load the window: %1").arg(module.error));
        return 1;
    }
    // decltype only names the declared type, so the program needs no link to the module's
    // function. The cast is unchecked: module and program must agree on the signature.
    const auto run = reinterpret_cast<decltype(&kavelwinRunWindow)>(::dlsym(module.handle, kEntry));
    if (!run) {
        Report::say(QStringLiteral("cannot load the window: %1").arg(QString::fromLocal8Bit(::dlerror())));
        return 1;
    }
    return run(options, argc, argv);
}
