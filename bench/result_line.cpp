// Result lines of child processes.
#include "result_line.h"

#include "bench_error.h"

#include <iomanip>
#include <sstream>

// Writes named numbers as one line of text and finds them again by name among the lines a child
// printed.
std::string ResultLine(const std::vector<std::pair<std::string, double>>& values) {
    std::ostringstream line;
    // Seventeen significant digits bring a double back unchanged when it is read.
    line << "result" << std::setprecision(17);
    for (const auto& [key, value] : values) {
        line << ' ' << key << ' ' << value;
    }
    return line.str();
}

double ResultValue(const std::vector<std::string>& lines, const std::string& key) {
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word != "result") {
            continue;
        }
        std::string name;
        double value = 0;
        // Reads name and number in pairs; a pair that does not parse ends this line's search.
        while (words >> name >> value) {
            if (name == key) {
                return value;
            }
        }
    }
    // The error quotes all that the child printed, which may hold the reason.
    std::string said;
    for (const std::string& line : lines) {
        said += " | " + line;
    }
    throw BenchError("child reported no " + key + said);
}
