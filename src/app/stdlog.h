#pragma once

#include <string_view>

namespace app {

// Writes "YYYY/MM/DD hh:mm:ss <text>\n" to standard error (local time). When
// standard error is the service manager's journal stream, the line starts
// with its syslog priority ("<6>" here, "<4>" for StdWarn, "<3>" for
// StdFatal), which the journal takes as the line's priority and strips.
void StdLog(std::string_view text);
void StdWarn(std::string_view text);

// StdLog at error priority, then end the process with status 1.
[[noreturn]] void StdFatal(std::string_view text);

}  // namespace app
