// Printing the table.
#include "report.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

// Gathers the rows, failures and notes of a run and prints them as one table with aligned columns.
// Rows hold finished text, which the Format functions can make from a Summary, so Print only
// measures and pads. Nothing is written until Print runs, because the column widths depend on all
// the rows.
void CReport::Add(const ReportRow& row) { rows.push_back(row); }

void CReport::AddFailure(const std::string& name, const std::string& reason) {
    failures.push_back(name + ": " + reason);
    // The failure is already stored, so its number is the new size: the first gets 1, matching the
    // i + 1 that Print puts before the reason.
    rows.push_back({name, "-", "-", "-", "-", "FAILED (" + std::to_string(failures.size()) + ")"});
}

void CReport::AddNote(const std::string& note) { notes.push_back(note); }

void CReport::Print(std::ostream& out) const {
    const ReportRow header{"benchmark", "figure (median, min-max)", "baseline (same run)",
                           "ratio", "target", "result"};
    // One width per column, in the order of the cells arrays below; the header counts as well, so
    // a column is never narrower than its title.
    std::vector<size_t> widths(6, 0);
    auto widen = [&](const ReportRow& row) {
        const std::string* cells[] = {&row.name,  &row.figure, &row.baseline,
                                      &row.ratio, &row.target, &row.verdict};
        for (size_t i = 0; i < 6; ++i) {
            widths[i] = std::max(widths[i], cells[i]->size());
        }
    };
    widen(header);
    for (const ReportRow& row : rows) {
        widen(row);
    }
    auto print = [&](const ReportRow& row) {
        const std::string* cells[] = {&row.name,  &row.figure, &row.baseline,
                                      &row.ratio, &row.target, &row.verdict};
        out << "|";
        for (size_t i = 0; i < 6; ++i) {
            // setw holds for the next output only, so it is set again for each cell.
            out << ' ' << std::left << std::setw(static_cast<int>(widths[i])) << *cells[i] << " |";
        }
        out << '\n';
    };
    print(header);
    out << "|";
    for (size_t width : widths) {
        // The 2 covers the spaces print puts on either side of a cell.
        out << std::string(width + 2, '-') << "|";
    }
    out << '\n';
    for (const ReportRow& row : rows) {
        print(row);
    }
    for (const std::string& note : notes) {
        out << note << '\n';
    }
    for (size_t i = 0; i < failures.size(); ++i) {
        out << "FAILED (" << i + 1 << ") " << failures[i] << '\n';
    }
    out.flush();
}

std::string FormatNumber(double value, int precision) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(precision) << value;
    return text.str();
}

std::string FormatSummary(const Summary& summary, const std::string& unit, int precision, double divisor) {
    // A median of 31200 with divisor 1000, precision 1 and unit "k/s" gives "31.2 k/s".
    std::string text = FormatNumber(summary.median / divisor, precision) + " " + unit;
    // A single run has no spread, so the range is left out.
    if (summary.runs > 1) {
        text += " (" + FormatNumber(summary.low / divisor, precision) + "-" +
                FormatNumber(summary.high / divisor, precision) + ")";
    }
    return text;
}

std::string FormatRatio(const Summary& ratio, int precision) {
    std::string text = FormatNumber(ratio.median, precision) + "x";
    if (ratio.runs > 1) {
        text += " (" + FormatNumber(ratio.low, precision) + "-" +
                FormatNumber(ratio.high, precision) + ")";
    }
    return text;
}
