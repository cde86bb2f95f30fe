// Fuzz target: the environment-file parser.
//
// Any bytes: parsing must not crash, must give the same answer twice, and on
// success every key is a non-empty run of letters, digits, '_' and '.', with
// at most one assignment per line. The assignments are then written back as a
// file, each value quoted so that it is taken literally (single quotes, or
// double quotes with \n and \r escapes when the value holds a quote or a line
// feed), and parsing that file must give the same assignments in the same order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/dotenv.h"
#include "fuzz_support.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// One line that assigns `value` to `key` literally, or nothing when the value
// cannot be written so.
bool AppendLiteral(std::string& out, const std::string& key, const std::string& value) {
  if (value.find_first_of("'\n") == std::string::npos) {
    out += key + "='" + value + "'\n";
    return true;
  }
  if (value.find_first_of("\"\\$") != std::string::npos) return false;
  std::string escaped;
  for (char c : value) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += c;
    }
  }
  out += key + "=\"" + escaped + "\"\n";
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = config::ParseDotenv(text);
  auto again = config::ParseDotenv(text);
  fuzz::Check(parsed.has_value() == again.has_value(), "parse not deterministic");
  if (!parsed) {
    fuzz::Check(!parsed.error().Message().empty(), "empty error text");
    fuzz::Check(parsed.error().Message() == again.error().Message(), "error text not deterministic");
    return 0;
  }
  fuzz::Check(*parsed == *again, "assignments not deterministic");

  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  fuzz::Check(parsed->size() <= lines, "more assignments than lines");

  std::string file;
  Pairs literal;
  for (const auto& [key, value] : *parsed) {
    fuzz::Check(!key.empty(), "empty key");
    for (char c : key) fuzz::Check(IsKeyChar(c), "unexpected character in key", key);
    if (AppendLiteral(file, key, value)) literal.emplace_back(key, value);
  }
  auto reparsed = config::ParseDotenv(file);
  if (!reparsed) fuzz::Broken("written-back file does not parse", reparsed.error().Message());
  if (*reparsed != literal) {
    fuzz::Broken("written-back file parses differently",
                 fmt::format("{} assignments written, {} read back", literal.size(), reparsed->size()));
  }
  return 0;
}
