// Medians and spreads.
#include "stats.h"

#include "bench_error.h"

#include <algorithm>

// Sorts its own copy of the values, so the caller's order survives, and picks the median and
// extremes by position; an even count averages the middle two, {1, 2, 4, 9} giving 3. Ratios uses
// that median when runs cannot be paired.
Summary Summarize(std::vector<double> values) {
    if (values.empty()) {
        throw BenchError("no measurement to summarize");
    }
    std::sort(values.begin(), values.end());
    Summary summary;
    const size_t n = values.size();
    summary.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    summary.low = values.front();
    summary.high = values.back();
    summary.runs = static_cast<unsigned>(n);
    return summary;
}

std::vector<double> Ratios(const std::vector<double>& figures, const std::vector<double>& baselines) {
    std::vector<double> ratios;
    if (figures.size() == baselines.size()) {
        for (size_t i = 0; i < figures.size(); ++i) {
            ratios.push_back(figures[i] / baselines[i]);
        }
        return ratios;
    }
    // Reached with unequal counts only, so empty baselines throw here, while two empty sets return
    // no ratios above.
    const double baseline = Summarize(baselines).median;
    for (double figure : figures) {
        ratios.push_back(figure / baseline);
    }
    return ratios;
}
