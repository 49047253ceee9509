// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What every benchmark prints: one tab-separated row per figure, read by scripts/bench.sh,
// which lays all rows of all benchmarks out as one table:
//   section <TAB> figure <TAB> value <TAB> target <TAB> verdict
// verdict is "ok", "MISS" or "-" (a figure without a target).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline void row(const std::string &section, const std::string &figure, const std::string &value,
                const std::string &target = "", const char *verdict = "-")
{
    std::printf("%s\t%s\t%s\t%s\t%s\n", section.c_str(), figure.c_str(), value.c_str(),
                target.empty() ? "-" : target.c_str(), verdict);
    std::fflush(stdout);
}

inline void row(const std::string &section, const std::string &figure, const std::string &value,
                const std::string &target, bool met)
{
    row(section, figure, value, target, met ? "ok" : "MISS");
}

inline std::string format(const char *pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

struct Spread
{
    double min = 0, median = 0, p99 = 0, max = 0;
    std::size_t count = 0;
};

inline double quantile(const std::vector<double> &sorted, double q)
{
    if (sorted.empty())
        return 0;
    // Nearest rank: the p99 of 999 gaps is the 990th smallest, so ten gaps stand above it.
    const auto rank = std::size_t(std::ceil(q * double(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

inline Spread spread(std::vector<double> values)
{
    Spread s;
    s.count = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    s.median = quantile(values, 0.5);
    s.p99 = quantile(values, 0.99);
    return s;
}

} // namespace bench
