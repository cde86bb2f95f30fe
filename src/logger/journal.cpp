/*
 * Turns log lines into journal entries and delivers them over a connected Unix datagram socket.
 * WriteEntry packs the fields into one payload and tries sendDatagram, then sendMemfd if size or
 * buffer space was the obstacle, and last the fallback descriptor. These steps are linked through
 * errno: a helper that returns false must leave its own failure there, because WriteEntry picks
 * the next step and words its error from it.
 */
#include "logger/journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace logger {
namespace {

// Appends one field: KEY=value, or for a value holding a line feed the
// binary form KEY, line feed, 64-bit little-endian length, value.
void AppendField(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
  } else {
    out += '\n';
    uint64_t n = value.size();
    // Taking the low byte first gives little-endian order on any host: a length of 300 becomes the
    // bytes 44 and 1, then six zeros.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += value;
  }
  out += '\n';
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool IsJournalStream(int fd) {
  const char* e = std::getenv("JOURNAL_STREAM");
  if (e == nullptr || *e == '\0') return false;
  unsigned long long dev = 0, ino = 0;
  char tail = 0;
  // The trailing %c detects leftovers: "8:1234" converts two items and passes, "8:1234x" converts
  // three and is refused.
  if (std::sscanf(e, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

int JournalPriority(Level level) {
  switch (level) {
    case Level::Debug: return 7;
    case Level::Info: return 6;
    case Level::Warn: return 4;
    case Level::Error: return 3;
    case Level::DPanic:
    case Level::Panic:
    case Level::Fatal: return 2;
  }
  return 6;
}

common::Result<std::shared_ptr<JournalSink>> JournalSink::Open(std::string identifier, int fallbackFd,
                                                               std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, so at least one zero byte of the cleared structure
  // remains behind it.
  if (path.size() >= sizeof addr.sun_path) return common::Failf("journal socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Failf("journal socket: {}", std::strerror(errno));
  // Connected once: every entry then is a plain send, and a journal that is
  // gone shows at once as a failed send.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved because close may change errno before the message is built.
    int err = errno;
    ::close(fd);
    return common::Failf("journal socket {}: {}", path, std::strerror(err));
  }
  return std::make_shared<JournalSink>(fd, std::move(identifier), fallbackFd);
}

JournalSink::JournalSink(int fd, std::string identifier, int fallbackFd)
    : fd_(fd), identifier_(std::move(identifier)), fallbackFd_(fallbackFd) {}

// Only the socket is owned here; the fallback descriptor stays open for whoever supplied it.
JournalSink::~JournalSink() { ::close(fd_); }

common::Result<void> JournalSink::WriteEntry(Level level, std::string_view line) {
  std::string_view message = line;
  // Removes one line feed at most: "a\n" is sent as MESSAGE=a, while "a\nb\n" still contains one
  // and takes the binary form.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string payload;
  payload.reserve(message.size() + identifier_.size() + 48);
  AppendField(payload, "PRIORITY", fmt::to_string(JournalPriority(level)));
  AppendField(payload, "SYSLOG_IDENTIFIER", identifier_);
  AppendField(payload, "MESSAGE", message);
  if (sendDatagram(payload)) return {};
  if ((errno == EMSGSIZE || errno == ENOBUFS) && sendMemfd(payload)) return {};
  // Holds the journal's failure, from sendMemfd if that was tried, before the fallback write can
  // replace errno.
  const int err = errno;
  std::lock_guard lock(fallbackMu_);
  if (WriteAll(fallbackFd_, line)) return {};
  return common::Failf("write journal: {}", std::strerror(err));
}

bool JournalSink::sendDatagram(const std::string& payload) {
  for (;;) {
    if (::send(fd_, payload.data(), payload.size(), MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// The protocol's way for entries above the datagram limit: the payload in a
// sealed memory file whose descriptor is the datagram's only content.
bool JournalSink::sendMemfd(const std::string& payload) {
  int mfd = ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mfd < 0) return false;
  // Sealing has to follow the writing, since F_SEAL_WRITE forbids further changes; F_SEAL_SEAL
  // then fixes the set of seals.
  bool ok = WriteAll(mfd, payload) &&
            ::fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (ok) {
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &mfd, sizeof(int));
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    ok = n >= 0;
  }
  // A sent descriptor is the receiver's own reference, so ours is closed on success as well. errno
  // is kept across close for WriteEntry.
  int err = errno;
  ::close(mfd);
  errno = err;
  return ok;
}

}  // namespace logger
