// Percentiles of a bench's samples: the value at rank p·(n-1) of the sorted samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace korvel::test {

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

struct Spread {
    double median = 0, p90 = 0, p99 = 0;
};

inline Spread spreadOf(const std::vector<double>& values) {
    return {percentile(values, 0.5), percentile(values, 0.9), percentile(values, 0.99)};
}

}  // namespace korvel::test
