/*
 * Reads a dotenv file and adds its variables to the process environment. The text is parsed line
 * by line into ordered key and value pairs, while a map of the values so far serves $KEY
 * references in later lines. The whole file is parsed before a variable is set, so a malformed
 * line leaves the environment untouched.
 */
#include "config/dotenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace config {
namespace {

// The dot is allowed in names, but Expand ends an unbraced reference at it: with A=x, "$A.b" gives
// "x.b", while "${A.b}" looks up the key A.b.
bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Replaces $KEY and ${KEY} with values defined earlier in the file.
std::string Expand(std::string_view v, const std::map<std::string, std::string, std::less<>>& seen) {
  // A '$' that starts no reference, such as a final one or an unclosed "${", is copied as it
  // stands. An unknown key gives nothing. Inserted values are not scanned again, as they were
  // expanded when stored.
  std::string out;
  for (size_t i = 0; i < v.size();) {
    if (v[i] != '$' || i + 1 >= v.size()) {
      out += v[i++];
      continue;
    }
    size_t start = i + 1;
    std::string_view key;
    size_t next;
    if (v[start] == '{') {
      size_t close = v.find('}', start + 1);
      if (close == std::string_view::npos) {
        out += v[i++];
        continue;
      }
      key = v.substr(start + 1, close - start - 1);
      next = close + 1;
    } else {
      size_t end = start;
      while (end < v.size() && (IsKeyChar(v[end]) && v[end] != '.')) ++end;
      if (end == start) {
        out += v[i++];
        continue;
      }
      key = v.substr(start, end - start);
      next = end;
    }
    if (auto it = seen.find(key); it != seen.end()) out += it->second;
    i = next;
  }
  return out;
}

}  // namespace

common::Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::map<std::string, std::string, std::less<>> seen;
  int line_no = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7));

    // The first of the two separators wins, so "A: b=c" gives the key A and the value "b=c".
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return common::Failf("line {}: missing separator \"=\" or \":\"", line_no);
    std::string_view key = Trim(line.substr(0, sep));
    if (key.empty()) return common::Failf("line {}: empty key", line_no);
    for (char c : key) {
      if (!IsKeyChar(c)) return common::Failf("line {}: unexpected character '{}' in variable name", line_no, c);
    }
    std::string_view raw = Trim(line.substr(sep + 1));

    std::string value;
    if (!raw.empty() && (raw.front() == '\'' || raw.front() == '"')) {
      char q = raw.front();
      size_t close = std::string_view::npos;
      for (size_t i = 1; i < raw.size(); ++i) {
        // Skips the character after a backslash, so that an escaped double quote does not end the
        // value.
        if (q == '"' && raw[i] == '\\') {
          ++i;
          continue;
        }
        if (raw[i] == q) {
          close = i;
          break;
        }
      }
      if (close == std::string_view::npos) return common::Failf("line {}: unterminated quoted value", line_no);
      std::string_view body = raw.substr(1, close - 1);
      // Single quotes keep the body literal, with neither escapes nor expansion.
      if (q == '\'') {
        value = body;
      } else {
        std::string unescaped;
        for (size_t i = 0; i < body.size(); ++i) {
          if (body[i] == '\\' && i + 1 < body.size() && (body[i + 1] == 'n' || body[i + 1] == 'r')) {
            unescaped += body[i + 1] == 'n' ? '\n' : '\r';
            ++i;
          } else {
            unescaped += body[i];
          }
        }
        value = Expand(unescaped, seen);
      }
    } else {
      // An inline comment starts at the last '#' that follows a blank or tab.
      for (size_t i = raw.size(); i-- > 1;) {
        // The index stops at 1, which keeps raw[i - 1] in bounds. In "a#b" the '#' follows no
        // blank and stays.
        if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
          raw = Trim(raw.substr(0, i));
          break;
        }
      }
      value = Expand(raw, seen);
    }
    // Stored after expansion, so A=$A refers to the earlier definition of A.
    seen[std::string(key)] = value;
    out.emplace_back(std::string(key), std::move(value));
  }
  return out;
}

common::Result<void> LoadDotenv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Failf("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return common::Failf("read {}: {}", path, std::strerror(errno));
  auto vars = ParseDotenv(ss.str());
  if (!vars) return std::unexpected(vars.error());
  // Variables already set win, even empty ones, and so does the first of two equal keys in the
  // file. Since setenv can race with getenv in other threads, this belongs before they start.
  for (const auto& [k, v] : *vars) {
    if (::getenv(k.c_str()) == nullptr) ::setenv(k.c_str(), v.c_str(), 0);
  }
  return {};
}

}  // namespace config
