/*
 * Formats log entries as single JSON lines and hands each line to a list of sinks. NewLogger
 * builds that list once: standard output or the journal, then optionally UDP and a file. It is
 * stored with the minimum level in a Core. Named and With return extended copies and leave the
 * original logger unchanged. WriteAt does the filtering, formatting and delivery, and reports sink
 * failures on standard error instead of returning them.
 */
#include "logger/logger.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/json.h"
#include "common/mutex.h"
#include "logger/file_writer.h"
#include "logger/journal.h"

namespace logger {

// A number outside -1 to 5 stays readable: 7 gives "LEVEL(7)".
std::string LevelText(int8_t level) {
  switch (level) {
    case -1: return "DEBUG";
    case 0: return "INFO";
    case 1: return "WARN";
    case 2: return "ERROR";
    case 3: return "DPANIC";
    case 4: return "PANIC";
    case 5: return "FATAL";
    default: return fmt::format("LEVEL({})", level);
  }
}

namespace {

// write may accept only part of the data: after 40 of 100 bytes the loop continues with the
// remaining 60. An interrupted call is repeated with nothing consumed.
common::Result<void> WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Holds the lock for the whole line, so the pieces of a partial write cannot mix with another
// thread's line. The descriptor is borrowed and not closed here.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  common::Result<void> Write(std::string_view line) override {
    common::MutexLock lock(mu_);
    return WriteAllFd(fd_, line);
  }

 private:
  common::Mutex mu_;
  int fd_;
};

// One datagram per entry over a socket connected once, at construction.
class UdpSink : public Sink {
 public:
  static common::Result<std::shared_ptr<UdpSink>> Open(const std::string& hostport) {
    // Splitting at the last colon keeps IPv6 addresses whole: "[::1]:514" gives "[::1]" and "514",
    // and the brackets are removed below because getaddrinfo expects the bare address.
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos) return common::Failf("address {}: missing port in address", hostport);
    std::string host = hostport.substr(0, colon);
    std::string port = hostport.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // With an empty host, as in ":514", the null node name resolves to the loopback address, since
    // AI_PASSIVE is not set.
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return common::Failf("dial udp {}: lookup {}: {}", hostport, host, gai_strerror(rc));
    int fd = -1;
    std::string last_err = "no address";
    // Takes the first address that connects. Connecting a UDP socket only fixes the peer and sends
    // nothing, so success does not prove that anyone is listening.
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last_err = std::strerror(errno);
        continue;
      }
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
      last_err = std::strerror(errno);
      ::close(fd);
      // Marks this address as failed; after the last one, the check below the loop relies on it.
      fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) return common::Failf("dial udp {}: {}", hostport, last_err);
    return std::make_shared<UdpSink>(fd);
  }
  explicit UdpSink(int fd) : fd_(fd) {}
  ~UdpSink() override { ::close(fd_); }

  common::Result<void> Write(std::string_view line) override {
    common::MutexLock lock(mu_);
    for (;;) {
      ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      return common::Fail(std::string("write udp: ") + std::strerror(errno));
    }
  }

 private:
  common::Mutex mu_;
  int fd_;
};

// Needs no lock of its own because FileWriter::Write takes one.
class FileSink : public Sink {
 public:
  explicit FileSink(std::unique_ptr<FileWriter> w) : w_(std::move(w)) {}
  common::Result<void> Write(std::string_view line) override { return w_->Write(line); }

 private:
  std::unique_ptr<FileWriter> w_;
};

void AppendTime(std::string& out, std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  // The offset is in seconds east of UTC. Taking the sign first keeps the divisions positive:
  // -12600 becomes "-03:30" and 19800 becomes "+05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
}

// Keeps the last directory and the file name: "/src/logger/logger.cpp" becomes
// "logger/logger.cpp". A path with fewer parts is returned whole; the test for 0 also keeps last -
// 1 from wrapping around.
std::string_view CallerPath(std::string_view file) {
  auto last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  auto prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

}  // namespace

// Both members are const, so threads can read the level and the list without a lock; each sink
// guards its own writes.
class Core {
 public:
  Core(int8_t level, std::vector<std::shared_ptr<Sink>> sinks) : level(level), sinks(std::move(sinks)) {}
  const int8_t level;
  const std::vector<std::shared_ptr<Sink>> sinks;
};

Logger::Logger() = default;

// A default-constructed logger has no core and is therefore disabled at every level.
bool Logger::Enabled(Level l) const { return core_ && static_cast<int8_t>(l) >= core_->level; }

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  if (child.name_.empty()) {
    child.name_ = name;
  } else {
    child.name_ += '.';
    child.name_ += name;
  }
  return child;
}

// Renders the fields once, with a leading comma, so WriteAt can append the text as it is. Numbers
// go in unquoted and unescaped: key n with value 5 adds ,"n":5, so the value must already be valid
// JSON. Repeated keys are all kept.
Logger Logger::With(std::vector<Field> fields) const {
  Logger child = *this;
  for (const auto& f : fields) {
    child.fields_json_ += ",\"";
    common::AppendJsonEscaped(child.fields_json_, f.key);
    child.fields_json_ += "\":";
    if (f.is_number) {
      child.fields_json_ += f.value;
    } else {
      child.fields_json_ += '"';
      common::AppendJsonEscaped(child.fields_json_, f.value);
      child.fields_json_ += '"';
    }
  }
  return child;
}

void Logger::Flush() const {
  if (!core_) return;
  for (const auto& s : core_->sinks) s->Flush();
}

// _Exit runs no destructors or atexit handlers, so anything buffered must be flushed before this
// call.
void Logger::Exit() { std::_Exit(1); }

void Logger::WriteAt(Level l, std::string_view msg, std::string_view file, int line_no) const {
  if (!Enabled(l)) {
    // A filtered entry never reaches the Exit at the end, so its level is passed on here.
    EndIfFatal(l);
    return;
  }
  // Reusing the buffer saves an allocation per entry. Sinks get a view of it that is valid only
  // during the call, and must not log through this method on the same thread, which would
  // overwrite the line.
  thread_local std::string line;
  line.clear();
  auto now = std::chrono::system_clock::now();
  line += "{\"level\":\"[";
  line += LevelText(static_cast<int8_t>(l));
  line += "]\",\"ts\":\"[";
  AppendTime(line, now);
  line += "]\"";
  if (!name_.empty()) {
    line += ",\"logger\":\"[";
    common::AppendJsonEscaped(line, name_);
    line += "]\"";
  }
  line += ",\"caller\":\"[";
  common::AppendJsonEscaped(line, CallerPath(file));
  fmt::format_to(std::back_inserter(line), ":{}]\",\"msg\":\"", line_no);
  common::AppendJsonEscaped(line, msg);
  line += '"';
  line += fields_json_;
  line += "}\n";

  std::string errors;
  // A failing sink does not stop the others; the messages are joined with "; ".
  for (const auto& s : core_->sinks) {
    auto r = s->WriteEntry(l, line);
    if (!r) {
      if (!errors.empty()) errors += "; ";
      errors += r.error().Message();
    }
  }
  // Comes before Exit, so that the sinks are flushed before a fatal entry ends the process.
  if (l >= Level::DPanic) Flush();
  if (!errors.empty()) {
    std::string ts;
    AppendTime(ts, now);
    (void)WriteAllFd(2, fmt::format("{} write error: {}\n", ts, errors));
  }
  if (l == Level::Fatal) Exit();
}

common::Result<Logger> NewLogger(const Settings& settings) {
  std::vector<std::shared_ptr<Sink>> sinks;
  std::shared_ptr<Sink> out;
  if (IsJournalStream(1)) {
    // If the journal cannot be opened, out stays empty and plain standard output is used, so this
    // failure does not fail NewLogger. A UDP or file sink that cannot be opened does.
    if (auto journal = JournalSink::Open(program_invocation_short_name, 1)) out = std::move(*journal);
  }
  sinks.push_back(out ? std::move(out) : std::make_shared<FdSink>(1));
  if (!settings.UDP.empty()) {
    auto udp = UdpSink::Open(settings.UDP);
    if (!udp) return std::unexpected(udp.error());
    sinks.push_back(std::move(*udp));
  }
  if (settings.WriteToFile) {
    if (settings.FilePath.empty()) return common::Fail("empty logs file path");
    auto w = NewFileWriter(settings.FilePath);
    if (!w) return std::unexpected(w.error());
    sinks.push_back(std::make_shared<FileSink>(std::move(*w)));
  }
  return Logger(std::make_shared<Core>(settings.Level, std::move(sinks)));
}

// The pointers must not be null, since WriteAt and Flush use them unchecked.
Logger NewLoggerForSinks(int8_t level, std::vector<std::shared_ptr<Sink>> sinks) {
  return Logger(std::make_shared<Core>(level, std::move(sinks)));
}

}  // namespace logger
