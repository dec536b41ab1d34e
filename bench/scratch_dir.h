// The benchmark run's private directory: socket files of the baselines and
// the winapi pipe namespace of everything the run starts.
#pragma once

#include <string>

// Creates the directory on first use; removed again by RemoveScratchDir.
const std::string& ScratchDir();
// A name for a socket file or pipe unique within this run.
std::string UniqueName(const std::string& stem);
void RemoveScratchDir();
