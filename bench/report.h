// The one table a benchmark run prints: each figure beside its baseline from
// the same run, their ratio, and the target it is held to.
#pragma once

#include "stats.h"

#include <ostream>
#include <string>
#include <vector>

struct ReportRow {
    std::string name;
    std::string figure;
    std::string baseline;
    std::string ratio;
    std::string target;
    std::string verdict;
};

class CReport {
public:
    void Add(const ReportRow& row);
    // A benchmark that could not run: its row says so, the reason follows the table.
    void AddFailure(const std::string& name, const std::string& reason);
    void AddNote(const std::string& note);
    bool HasFailures() const { return !failures.empty(); }
    void Print(std::ostream& out) const;

private:
    std::vector<ReportRow> rows;
    std::vector<std::string> failures;
    std::vector<std::string> notes;
};

// "31.2 us (30.1-33.0)": the median and the smallest and largest run, each
// divided by `divisor` first (1000 for k/s, 1024 for KiB).
std::string FormatSummary(const Summary& summary, const std::string& unit, int precision, double divisor = 1);
// "1.20x (1.15-1.25)"
std::string FormatRatio(const Summary& ratio, int precision = 2);
std::string FormatNumber(double value, int precision);
