#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace logger {

// The socket of the journal's native protocol.
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// True when `fd` is the stream the service manager connected to the journal
// (its device and inode are those JOURNAL_STREAM names).
bool IsJournalStream(int fd);

// The syslog priority of a level: debug 7, info 6, warn 4, error 3, dpanic
// and above 2; any other number counts as info.
int JournalPriority(Level level);

// Sends each entry to the journal as one native-protocol datagram: MESSAGE is
// the line without its final line feed, PRIORITY the entry's level, and
// SYSLOG_IDENTIFIER the given identifier. An entry too large for a datagram
// goes in a sealed memory file. When the journal refuses an entry, the line
// is written to `fallbackFd` unchanged (the stream the manager reads too).
class JournalSink : public Sink {
 public:
  // Fails when the socket cannot be reached at all.
  static common::Result<std::shared_ptr<JournalSink>> Open(std::string identifier, int fallbackFd,
                                                           std::string_view path = kJournalSocket);
  JournalSink(int fd, std::string identifier, int fallbackFd);
  ~JournalSink() override;
  JournalSink(const JournalSink&) = delete;
  JournalSink& operator=(const JournalSink&) = delete;

  common::Result<void> Write(std::string_view line) override { return WriteEntry(Level::Info, line); }
  common::Result<void> WriteEntry(Level level, std::string_view line) override;

 private:
  bool sendDatagram(const std::string& payload);
  bool sendMemfd(const std::string& payload);

  const int fd_;
  const std::string identifier_;
  const int fallbackFd_;
  std::mutex fallbackMu_;  // serialises the fallback writes
};

}  // namespace logger
