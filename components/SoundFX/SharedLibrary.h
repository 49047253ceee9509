#pragma once

#include <dlfcn.h>

// The sound libraries are opened when the first sound is played rather than linked, so a session
// without sounds never carries them. An opened library is never closed: its threads may still be
// running its code.
namespace SharedLibrary {

// The library by its run-time name, or nullptr when it is not installed.
inline void *open(const char *soname)
{
    return dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

// Points `function` at the library's function of that name; false when the library lacks it.
template <typename Function>
bool resolve(void *library, Function &function, const char *name)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

} // namespace SharedLibrary
