// The queue between console output and the writer thread (console_writer.cpp).
#pragma once

#include <string>

namespace w32 {

// Queues text for the writer thread when it runs, and then returns true
// (also when the text is left out); false without the writer.
bool QueueConsoleText(const std::string& text);

}  // namespace w32
