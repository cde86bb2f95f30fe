#pragma once

#include <string_view>

namespace app {

// Writes "YYYY/MM/DD hh:mm:ss <text>\n" to standard error (local time).
void StdLog(std::string_view text);

// StdLog, then end the process with status 1.
[[noreturn]] void StdFatal(std::string_view text);

}  // namespace app
