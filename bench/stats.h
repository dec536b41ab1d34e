// Summaries of repeated measurements: the median and the spread around it.
#pragma once

#include <vector>

struct Summary {
    double median = 0;
    double low = 0;   // smallest
    double high = 0;  // largest
    unsigned runs = 0;
};

// Throws on an empty set.
Summary Summarize(std::vector<double> values);
// figure[i] / baseline[i] for runs made side by side; when the counts differ,
// each figure over the baseline's median.
std::vector<double> Ratios(const std::vector<double>& figures, const std::vector<double>& baselines);
