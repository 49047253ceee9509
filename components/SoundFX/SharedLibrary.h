// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <type_traits>

#include <dlfcn.h>

// The sound libraries are opened when the first sound is played rather than linked, so a session
// without sounds never carries them. An opened library is never closed: its threads may still be
// running its code.
namespace SharedLibrary {

// One function of a library: the member of the caller's table it goes into, and its name there.
template <typename Api, typename Function>
struct Symbol
{
    Function Api::*member;
    const char *name;
};

// Opens the library by its run-time name and fills a table of its functions, one member per
// function. Nothing when the library is not installed or lacks any of them: a half-resolved
// table would fail on some later call instead of at once.
template <typename Api, typename... Functions>
std::optional<Api> load(const char *soname, Symbol<Api, Functions>... symbols)
{
    void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return std::nullopt;
    Api api;
    const auto resolve = [&](auto symbol) {
        using Function = std::remove_reference_t<decltype(api.*symbol.member)>;
        api.*symbol.member = reinterpret_cast<Function>(dlsym(library, symbol.name));
        return api.*symbol.member != nullptr;
    };
    if (!(resolve(symbols) && ...))
        return std::nullopt;
    return api;
}

} // namespace SharedLibrary
