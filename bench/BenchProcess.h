// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Small helpers of the benchmarks that watch another process from outside: the clock, a
// sleep, and the /proc files they read.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// Steady clock, nanoseconds.
inline std::int64_t now()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

inline void sleepMs(int ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1'000'000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

inline std::string readText(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The number after name in a /proc status text, 0 where there is none.
inline long statusField(const std::string &text, const char *name)
{
    const auto at = text.find(name);
    if (at == std::string::npos)
        return 0;
    return std::strtol(text.c_str() + at + std::strlen(name), nullptr, 10);
}

// A program under comparison, as the command line names it: LABEL=PROGRAM, or PROGRAM alone.
struct Program
{
    std::string label;
    std::string path;
};

inline std::vector<Program> programsFrom(int argc, char *argv[], int first)
{
    std::vector<Program> programs;
    for (int i = first; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto equals = argument.find('=');
        if (equals == std::string::npos)
            programs.push_back({argument, argument});
        else
            programs.push_back({argument.substr(0, equals), argument.substr(equals + 1)});
    }
    return programs;
}

} // namespace bench
