#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"

namespace logger {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// "DEBUG", "INFO", ..., or "LEVEL(n)" for any other number.
std::string LevelText(int8_t level);

struct Settings {
  int8_t Level = 0;
  std::string UDP;  // host:port of a UDP collector; empty for none
  bool WriteToFile = false;
  std::string FilePath;
};

// A context field: text values become JSON strings, integers JSON numbers.
struct Field {
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)), is_number(false) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v), is_number(false) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v), is_number(false) {}
  template <typename I>
    requires std::is_integral_v<I>
  Field(std::string k, I v) : key(std::move(k)), value(fmt::to_string(v)), is_number(true) {}
  Field(std::string k, const common::Error& e) : key(std::move(k)), value(e.Message()), is_number(false) {}

  std::string key;
  std::string value;
  bool is_number;
};

// The caller's file and line: the builtins take them where the default
// argument is used. (std::source_location rests on a builtin that clang has
// only from version 15; these two both compilers have.)
struct SourceLocation {
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept {
    return {file, line};
  }
  const char* file;
  int line;
};

// A printf-like format checked at compile time, carrying the caller's location.
template <typename... Args>
struct FormatWithLocation {
  template <typename S>
  consteval FormatWithLocation(const S& s, SourceLocation l = SourceLocation::Current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  SourceLocation loc;
};

// A plain message carrying the caller's location.
struct MessageWithLocation {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  MessageWithLocation(const S& s, SourceLocation l = SourceLocation::Current()) : msg(s), loc(l) {}
  MessageWithLocation(const common::Error& e, SourceLocation l = SourceLocation::Current())
      : msg(e.Message()), loc(l) {}
  std::string_view msg;
  SourceLocation loc;
};

class Core;  // the shared output: sinks and level
class Sink;

// A structured logger writing one JSON line per entry. Cheap to copy; children
// made with Named/With share the parent's output. Safe for concurrent use.
class Logger {
 public:
  // A logger that writes nowhere; for components built without one.
  Logger();

  bool Enabled(Level l) const;

  // A child whose name is "<parent>.<name>" (or just name).
  Logger Named(std::string_view name) const;
  // A child that adds these fields, in order, after those of its parent.
  Logger With(std::vector<Field> fields) const;

  void Flush() const;

  // Writes an entry attributed to an explicit source location (for bridging
  // other libraries' logging).
  void WriteAt(Level l, std::string_view msg, std::string_view file, int line) const;

#define SIPTRANSLATOR_LOGGER_LEVEL(Name, Lvl)                                         \
  template <typename... Args>                                                         \
  void Name##f(FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const { \
    if (!Enabled(Lvl)) {                                                              \
      EndIfFatal(Lvl);                                                                \
      return;                                                                         \
    }                                                                                 \
    Write(Lvl, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);               \
  }                                                                                   \
  void Name(MessageWithLocation m) const {                                            \
    if (!Enabled(Lvl)) {                                                              \
      EndIfFatal(Lvl);                                                                \
      return;                                                                         \
    }                                                                                 \
    Write(Lvl, m.msg, m.loc);                                                         \
  }
  SIPTRANSLATOR_LOGGER_LEVEL(Debug, Level::Debug)
  SIPTRANSLATOR_LOGGER_LEVEL(Info, Level::Info)
  SIPTRANSLATOR_LOGGER_LEVEL(Warn, Level::Warn)
  SIPTRANSLATOR_LOGGER_LEVEL(Error, Level::Error)
  SIPTRANSLATOR_LOGGER_LEVEL(Fatal, Level::Fatal)
#undef SIPTRANSLATOR_LOGGER_LEVEL

 private:
  friend common::Result<Logger> NewLogger(const Settings& settings);
  friend Logger NewLoggerForSinks(int8_t level, std::vector<std::shared_ptr<Sink>> sinks);
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  void Write(Level l, std::string_view msg, const SourceLocation& loc) const {
    WriteAt(l, msg, loc.file, loc.line);
  }
  [[noreturn]] static void Exit();
  static void EndIfFatal(Level l) {
    if (l == Level::Fatal) Exit();
  }

  std::shared_ptr<Core> core_;
  std::string name_;
  std::string fields_json_;  // ",\"k\":v..." already encoded, in order
};

// A log destination; Write receives one whole encoded line.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual common::Result<void> Write(std::string_view line) = 0;
  // The line with the level of its entry, for sinks that carry it apart
  // from the line (the journal's priority); others ignore the level.
  virtual common::Result<void> WriteEntry(Level level, std::string_view line) {
    (void)level;
    return Write(line);
  }
  virtual void Flush() {}
};

// The root logger for these settings: standard output, plus the UDP collector
// (resolved once, now) and the file when configured. When standard output is
// the service manager's journal stream and the journal's socket answers, the
// entries go to the journal directly instead, each with its level as the
// priority and the same line as the message.
common::Result<Logger> NewLogger(const Settings& settings);

// A root logger over the given sinks only (tests, tools).
Logger NewLoggerForSinks(int8_t level, std::vector<std::shared_ptr<Sink>> sinks);

}  // namespace logger
