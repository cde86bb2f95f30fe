#include "app/stdlog.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "logger/journal.h"

namespace app {
namespace {

void WriteLine(int priority, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::string line = logger::IsJournalStream(2) ? fmt::format("<{}>", priority) : std::string();
  line += fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void StdLog(std::string_view text) { WriteLine(logger::JournalPriority(logger::Level::Info), text); }

void StdWarn(std::string_view text) { WriteLine(logger::JournalPriority(logger::Level::Warn), text); }

void StdFatal(std::string_view text) {
  WriteLine(logger::JournalPriority(logger::Level::Error), text);
  std::_Exit(1);
}

}  // namespace app
