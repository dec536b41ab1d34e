// How a child process reports its measurement: one line of words and
// numbers, "result elapsed_ns 123 count 456".
#pragma once

#include <string>
#include <utility>
#include <vector>

std::string ResultLine(const std::vector<std::pair<std::string, double>>& values);
// The value after key on the first result line; throws when there is none.
double ResultValue(const std::vector<std::string>& lines, const std::string& key);
