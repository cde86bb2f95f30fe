/*
 * Runs a logger against real destinations and compares what arrives with what was logged. Most
 * cases log into a memory sink and inspect its lines; others read back a loopback UDP socket, a
 * file, or a Unix datagram socket played by FakeJournal. FakeJournal must be bound before
 * JournalSink::Open is called on its path, and its Next decodes one received datagram at a time
 * into a field map. The journal cases can hang the same logger on both a journal and a memory
 * sink, so the two outputs can be compared byte for byte.
 */
#include "logger/logger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "log_sink.h"
#include "temp_dir.h"
#include "logger/file_writer.h"
#include "logger/journal.h"

namespace {

// A logger at `level` writing into memory.
using Captured = testsupport::Logged;

TEST(LoggerTest, LineFormat) {
  Captured c(0);
  c.log.With({{"rid", "abc"}, {"request", "x"}}).Infof("hello {}", 42);
  ASSERT_EQ(c.sink->Lines().size(), 1u);
  std::regex re(
      R"re(^\{"level":"\[INFO\]","ts":"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)\]",)re"
      R"re("caller":"\[logger/logger_test\.cpp:\d+\]","msg":"hello 42","rid":"abc","request":"x"\}\n$)re");
  EXPECT_TRUE(std::regex_match(c.sink->Lines()[0], re)) << c.sink->Lines()[0];
}

// Names given by successive Named calls are joined with dots, and fields from successive With
// calls follow msg in call order. Mixing the two kinds of call shows that neither discards what
// the other added. The number 7 is written without quotes.
TEST(LoggerTest, NamesJoinAndFieldsAppend) {
  Captured c(0);
  auto child = c.log.Named("AddOutput").With({{"n", 7}}).Named("capiClient.Client.GetTechUser").With({{"k", "v"}});
  child.Warn("w");
  ASSERT_EQ(c.sink->Lines().size(), 1u);
  const std::string l = c.sink->Lines()[0];
  EXPECT_NE(l.find(R"("level":"[WARN]")"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("logger":"[AddOutput.capiClient.Client.GetTechUser]","caller")"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("msg":"w","n":7,"k":"v"})"), std::string::npos) << l;
}

TEST(LoggerTest, Escaping) {
  Captured c(0);
  c.log.Info(std::string("q\" nl\n cr\r tab\t bs\\ one\x01 <>& \xC3\xA9 bad\xFF end"));
  ASSERT_EQ(c.sink->Lines().size(), 1u);
  const std::string l = c.sink->Lines()[0];
  EXPECT_NE(l.find(R"("msg":"q\" nl\n cr\r tab\t bs\\ one\u0001 <>& )"
                   "\xC3\xA9"
                   R"( bad\ufffd end")"),
            std::string::npos)
      << l;
  // The first raw line feed is also the last byte, so the one inside the message was escaped and
  // an entry stays on one line.
  EXPECT_EQ(l.find('\n'), l.size() - 1);
}

TEST(LoggerTest, LevelFiltering) {
  struct Case {
    int8_t level;
    size_t written;  // of debug, info, warn, error
  };
  // An entry is written when its level is at least the logger's: level 1 drops debug and info and
  // leaves 2 lines. The byte 255 turns into -1 as int8_t, so it behaves as debug and writes 4.
  for (auto [level, written] : {Case{-1, 4}, Case{0, 3}, Case{1, 2}, Case{2, 1}, Case{6, 0},
                                Case{static_cast<int8_t>(static_cast<uint8_t>(255)), 4}}) {
    Captured c(level);
    c.log.Debug("d");
    c.log.Info("i");
    c.log.Warn("w");
    c.log.Error("e");
    EXPECT_EQ(c.sink->Lines().size(), written) << int(level);
  }
}

// A value whose formatting is observable.
struct Counted {
  int* count;
};

}  // namespace

// A specialization of fmt::formatter cannot be declared inside the unnamed namespace, which is why
// that namespace is closed above and reopened below.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  // The count is raised through the pointer, so it changes even though the value arrives as const.
  // Each formatting adds one.
  auto format(const Counted& c, fmt::format_context& ctx) const { return fmt::formatter<int>::format(++*c.count, ctx); }
};

namespace {

TEST(LoggerTest, DisabledLevelsAreNotFormatted) {
  int formatted = 0;
  Captured c(1);
  c.log.Infof("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  c.log.Warnf("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
}

// Each statement runs in a child process, so the exit does not end the test run. Level 6
// suppresses the entry itself, yet the exit code must still be 1. The empty pattern accepts
// whatever is on standard error.
TEST(LoggerTest, FatalEndsProcessEvenWhenSuppressed) {
  EXPECT_EXIT(
      {
        Captured c(6);
        c.log.Fatal("bye");
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        Captured c(0);
        c.log.Fatalf("bye {}", 1);
      },
      testing::ExitedWithCode(1), "");
}

TEST(LoggerTest, LevelTexts) {
  EXPECT_EQ(logger::LevelText(-1), "DEBUG");
  EXPECT_EQ(logger::LevelText(3), "DPANIC");
  EXPECT_EQ(logger::LevelText(7), "LEVEL(7)");
  EXPECT_EQ(logger::LevelText(-2), "LEVEL(-2)");
}

TEST(LoggerTest, UdpSinkSendsOneDatagramPerEntry) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname then writes it back
  // into the address for the logger's settings.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // A datagram that never comes makes recv fail after 5 seconds instead of blocking the run.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto log = logger::NewLogger({.Level = 0, .UDP = "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  ASSERT_TRUE(log) << log.error().Message();
  log->Info("first");
  log->Info("second");
  for (const char* want : {"first", "second"}) {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    std::string d(buf, static_cast<size_t>(n));
    EXPECT_NE(d.find(std::string("\"msg\":\"") + want + "\""), std::string::npos) << d;
    EXPECT_EQ(d.back(), '\n');
  }
  ::close(fd);
}

TEST(LoggerTest, SettingsErrors) {
  EXPECT_FALSE(logger::NewLogger({.Level = 0, .UDP = "no-port"}));
  // The .invalid top-level domain is reserved and never resolves, so this covers a well-formed
  // address whose host lookup fails.
  EXPECT_FALSE(logger::NewLogger({.Level = 0, .UDP = "host.invalid.:1"}));
  auto r = logger::NewLogger({.Level = 0, .WriteToFile = true, .FilePath = ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "empty logs file path");
}

TEST(FileWriterTest, CreatesDirectoriesAndRecreatesRemovedFile) {
  const testsupport::TempDir tmp("logger-test");
  const std::filesystem::path dir = tmp.File("logs");
  auto path = dir / "a" / "b" / "log.txt";
  {
    auto w = logger::NewFileWriter(path);
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_TRUE((*w)->Write("one\n"));
    // Removing the whole tree also removes the file that holds the first line. The next Write has
    // to create the directories and the file again; writing on to the old descriptor would leave
    // nothing at the path.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE((*w)->Write("two\n"));
  }
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "two\n");
  // The expected mode is 0644. Masking with perms::all leaves set-id and sticky bits out of the
  // comparison.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

}  // namespace

namespace {

// A stand-in for the journal: a datagram socket at a path that reads entries
// of the native protocol, inline or in a passed memory file.
class FakeJournal {
 public:
  explicit FakeJournal(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address starts zeroed and at most size minus one bytes are copied, so the path stays
    // terminated.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    // A constructor cannot return a failure, so the result is kept for the tests to assert through
    // Bound().
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeJournal() { Close(); }
  // May be called more than once: the descriptor is set to -1 after closing, and unlinking a
  // missing path just fails. A test uses this to take the journal away early, and the destructor
  // then calls it again.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
  bool Bound() const { return bound_; }

  // The next entry's fields; empty on a time-out. `viaMemfd` tells how it came.
  std::map<std::string, std::string> Next(bool* viaMemfd = nullptr) {
    std::string buf(1 << 20, '\0');
    // Room for one passed descriptor, which is how an entry in a memory file arrives.
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    // On a time-out or other failure the caller's viaMemfd is left untouched.
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    bool memfd = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      int mfd = -1;
      std::memcpy(&mfd, CMSG_DATA(c), sizeof mfd);
      struct stat st {};
      ::fstat(mfd, &st);
      // The file's content replaces the datagram's own bytes, so Parse sees the same format for
      // both ways of delivery.
      buf.assign(static_cast<size_t>(st.st_size), '\0');
      // The file offset is shared with the sender and may stand at the end after its writes; pread
      // from 0 does not depend on it.
      EXPECT_EQ(::pread(mfd, buf.data(), buf.size(), 0), st.st_size);
      ::close(mfd);
      memfd = true;
    }
    if (viaMemfd != nullptr) *viaMemfd = memfd;
    return Parse(buf);
  }

  // A field is either NAME=value and a line feed, or NAME, a line feed, an 8-byte little-endian
  // length, the value and a line feed. The second form lets a value contain line feeds. For
  // MESSAGE with the value "a\nb", end is 7, the value starts at 16 and 20 bytes are consumed. A
  // repeated name keeps its last value.
  static std::map<std::string, std::string> Parse(std::string_view data) {
    std::map<std::string, std::string> out;
    while (!data.empty()) {
      size_t end = data.find('\n');
      if (end == std::string_view::npos) break;
      std::string_view field = data.substr(0, end);
      size_t eq = field.find('=');
      if (eq != std::string_view::npos) {
        out[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
        data.remove_prefix(end + 1);
        continue;
      }
      uint64_t len = 0;
      // The bytes 2C 01 followed by zeros give 44 + 256 = 300. Going through unsigned char
      // prevents a byte above 0x7F from being sign-extended over the higher bits.
      for (int i = 0; i < 8; ++i) len |= uint64_t(static_cast<unsigned char>(data[end + 1 + i])) << (8 * i);
      out[std::string(field)] = std::string(data.substr(end + 9, len));
      data.remove_prefix(end + 9 + len + 1);
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(JournalSinkTest, EachEntryCarriesItsLevelAndTheSameLine) {
  testsupport::TempDir dir;
  FakeJournal j(dir.File("socket"));
  ASSERT_TRUE(j.Bound());
  auto sink = logger::JournalSink::Open("siptranslator", 1, dir.File("socket"));
  ASSERT_TRUE(sink) << sink.error().Message();
  auto mem = std::make_shared<testsupport::MemorySink>();
  auto log = logger::NewLoggerForSinks(-1, {*sink, mem}).With({{"rid", "r1"}});
  log.Debug("d");
  log.Infof("i {}", 1);
  log.Warn("w");
  log.Error(std::string("e \"quoted\"\nsecond line"));
  const std::vector<std::string> lines = mem->Lines();
  ASSERT_EQ(lines.size(), 4u);
  const char* priorities[] = {"7", "6", "4", "3"};
  for (size_t i = 0; i < 4; ++i) {
    auto f = j.Next();
    EXPECT_EQ(f["PRIORITY"], priorities[i]) << lines[i];
    EXPECT_EQ(f["SYSLOG_IDENTIFIER"], "siptranslator");
    // The message is the standard-output line itself, less its line feed.
    EXPECT_EQ(f["MESSAGE"] + "\n", lines[i]);
  }
}

TEST(JournalSinkTest, PrioritiesOfEveryLevel) {
  struct Case {
    logger::Level level;
    int priority;
  };
  // The three levels above Error share priority 2, and a number outside the enumeration falls back
  // to 6, the priority of Info.
  for (auto [level, priority] : {Case{logger::Level::Debug, 7}, Case{logger::Level::Info, 6},
                                 Case{logger::Level::Warn, 4}, Case{logger::Level::Error, 3},
                                 Case{logger::Level::DPanic, 2}, Case{logger::Level::Panic, 2},
                                 Case{logger::Level::Fatal, 2}, Case{static_cast<logger::Level>(9), 6}}) {
    EXPECT_EQ(logger::JournalPriority(level), priority) << static_cast<int>(level);
  }
}

TEST(JournalSinkTest, EntryAboveTheDatagramLimitGoesInAMemoryFile) {
  testsupport::TempDir dir;
  FakeJournal j(dir.File("socket"));
  ASSERT_TRUE(j.Bound());
  auto sink = logger::JournalSink::Open("siptranslator", 1, dir.File("socket"));
  ASSERT_TRUE(sink) << sink.error().Message();
  auto mem = std::make_shared<testsupport::MemorySink>();
  auto log = logger::NewLoggerForSinks(0, {*sink, mem});
  // Above the default send buffer of a datagram socket (208 KiB).
  const std::string big(300000, 'x');
  log.Warn(big);
  bool viaMemfd = false;
  auto f = j.Next(&viaMemfd);
  EXPECT_TRUE(viaMemfd);
  EXPECT_EQ(f["PRIORITY"], "4");
  ASSERT_EQ(mem->Lines().size(), 1u);
  EXPECT_EQ(f["MESSAGE"] + "\n", mem->Lines()[0]);
}

TEST(JournalSinkTest, RefusedEntryGoesToTheFallbackStreamUnchanged) {
  testsupport::TempDir dir;
  FakeJournal j(dir.File("socket"));
  ASSERT_TRUE(j.Bound());
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  auto sink = logger::JournalSink::Open("siptranslator", pipeFds[1], dir.File("socket"));
  ASSERT_TRUE(sink) << sink.error().Message();
  j.Close();  // the journal went away: sends are refused
  // The socket is gone, yet WriteEntry still succeeds because the line goes to the descriptor
  // given to Open. It is short enough for the pipe's buffer, so one thread can write first and
  // read afterwards.
  ASSERT_TRUE((*sink)->WriteEntry(logger::Level::Error, "{\"msg\":\"x\"}\n"));
  char buf[64] = {};
  ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "{\"msg\":\"x\"}\n");
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(JournalSinkTest, OpenFailsWithoutAJournal) {
  testsupport::TempDir dir;
  EXPECT_FALSE(logger::JournalSink::Open("siptranslator", 1, dir.File("missing")));
}

TEST(JournalStreamTest, MatchesOnlyTheNamedStream) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(pair[0], &st), 0);
  // The variable names a stream as device:inode in decimal, so the matching value is built from
  // fstat of the first end.
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // Kept in a named string, like the one above, because Case stores only pointers into them. The
  // extra character checks that the whole value must parse, not just its beginning.
  const std::string trailing = mine + "x";
  struct Case {
    const char* value;  // nullptr: unset
    bool journal;
  };
  for (auto [value, journal] : {Case{nullptr, false}, Case{"", false}, Case{mine.c_str(), true},
                                Case{"1:2", false}, Case{"garbage", false}, Case{trailing.c_str(), false}}) {
    if (value == nullptr) {
      ::unsetenv("JOURNAL_STREAM");
    } else {
      ::setenv("JOURNAL_STREAM", value, 1);
    }
    EXPECT_EQ(logger::IsJournalStream(pair[0]), journal) << (value ? value : "(unset)");
    // The other end of the pair is another stream.
    EXPECT_FALSE(logger::IsJournalStream(pair[1])) << (value ? value : "(unset)");
  }
  ::unsetenv("JOURNAL_STREAM");
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
