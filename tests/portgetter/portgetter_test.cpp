#include "portgetter/portgetter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ports.h"
#include "proc.h"

namespace {

// A socket bound to one port, held until destruction.
class Held {
 public:
  // `address` is an IPv4 or IPv6 literal; "::" is bound dual-stack unless v6only.
  Held(int type, const std::string& address, int port, bool listen, bool v6only = false, bool reuse = false) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1, only = v6only ? 1 : 0;
    if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      a.sin_port = htons(static_cast<uint16_t>(port));
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    if (ok_ && listen) ok_ = ::listen(fd_, 4) == 0;
  }
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool Ok() const { return ok_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool Bindable(int port) {
  Held tcp(SOCK_STREAM, "::", port, true);
  Held udp(SOCK_DGRAM, "::", port, false);
  return tcp.Ok() && udp.Ok();
}

// Descriptors of this process, less the listing's own.
size_t OpenFdCount() { return static_cast<size_t>(testsupport::CountFds(::getpid())) - 1; }

std::string NoFree(int64_t min, int64_t max) {
  return "no free udp port in range " + std::to_string(min) + " to " + std::to_string(max);
}

TEST(PortGetterTest, HandsOutStepRangesLowestFirstUntilTheRangeEnds) {
  const testsupport::PortBlock block(12);
  const int base = block.Min();
  const size_t fds = OpenFdCount();
  portgetter::FreePortGetter g(base, base + 10, 2);
  for (int i = 0; i < 5; ++i) {
    auto p = g.GetFreePort();
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, base + 2 * i);
  }
  auto p = g.GetFreePort();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), NoFree(base, base + 10));
  EXPECT_EQ(OpenFdCount(), fds);  // no probe socket stays open

  // A failed call changed nothing; a released port is handed out again first.
  g.DeletePort(base + 2);
  g.DeletePort(base + 4);
  EXPECT_EQ(*g.GetFreePort(), base + 2);
  EXPECT_EQ(*g.GetFreePort(), base + 4);
  EXPECT_FALSE(g.GetFreePort());

  // Releasing a port never handed out changes nothing.
  g.DeletePort(base + 1);
  g.DeletePort(12345);
  EXPECT_FALSE(g.GetFreePort());
}

TEST(PortGetterTest, SkipsRangesBoundByOthers) {
  struct Case {
    const char* name;
    int type;
    const char* address;
    bool listen;
    bool v6only;
  };
  const Case cases[] = {
      {"tcp listener on all IPv4", SOCK_STREAM, "0.0.0.0", true, false},
      {"tcp listener on loopback", SOCK_STREAM, "127.0.0.1", true, false},
      {"tcp listener on IPv6 loopback", SOCK_STREAM, "::1", true, false},
      {"tcp socket bound, not listening", SOCK_STREAM, "0.0.0.0", false, false},
      {"udp on all IPv4", SOCK_DGRAM, "0.0.0.0", false, false},
      {"udp on loopback", SOCK_DGRAM, "127.0.0.1", false, false},
      {"udp on IPv6 only", SOCK_DGRAM, "::", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::PortBlock block(6);
    const int base = block.Min();
    // The second port of the first range is taken by another program; a
    // listener sets SO_REUSEADDR, as servers do (a connection an earlier test
    // left in TIME_WAIT on the port must not make this bind fail).
    Held other(c.type, c.address, base + 1, c.listen, c.v6only, c.listen);
    ASSERT_TRUE(other.Ok());
    portgetter::FreePortGetter g(base, base + 6, 2);
    EXPECT_EQ(*g.GetFreePort(), base + 2);
    EXPECT_EQ(*g.GetFreePort(), base + 4);
    EXPECT_FALSE(g.GetFreePort());
  }
}

TEST(PortGetterTest, OnlyMinPortIsExaminedWhenMaxIsNotAbove) {
  const testsupport::PortBlock block(4);
  const int base = block.Min();
  for (int64_t max : {int64_t{base}, int64_t{base - 100}}) {
    portgetter::FreePortGetter g(base, max, 2);
    EXPECT_EQ(*g.GetFreePort(), base);
    auto p = g.GetFreePort();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), NoFree(base, max));
  }
  // With SO_REUSEADDR: PortInTimeWaitCountsAsFreeOnceReleased, run before in
  // another process, may have left the first port of this block in TIME_WAIT.
  Held other(SOCK_STREAM, "0.0.0.0", base, true, false, true);
  ASSERT_TRUE(other.Ok());
  portgetter::FreePortGetter g(base, base, 2);
  EXPECT_FALSE(g.GetFreePort());
}

TEST(PortGetterTest, UnboundedSearchEndsAtTheHighestPort) {
  for (int p = 65530; p <= 65535; ++p) {
    if (!Bindable(p)) GTEST_SKIP() << "port " << p << " is in use";
  }
  portgetter::FreePortGetter g(65530, 0, 2);
  EXPECT_EQ(*g.GetFreePort(), 65530);
  EXPECT_EQ(*g.GetFreePort(), 65532);
  EXPECT_EQ(*g.GetFreePort(), 65534);  // tests 65534 and 65535
  auto p = g.GetFreePort();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), NoFree(65530, 0));

  // A range reaching past 65535 is never free.
  portgetter::FreePortGetter wide(65535, 0, 2);
  EXPECT_FALSE(wide.GetFreePort());
}

TEST(PortGetterTest, PortsOutsideTheValidRangeAreNeverFree) {
  // Port 0 and negative numbers must not be probed (0 would bind any port).
  portgetter::FreePortGetter g(-4, 1, 2);  // candidates -4, -2 and 0
  auto p = g.GetFreePort();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), NoFree(-4, 1));
}

TEST(PortGetterTest, StepBelowOneIsTakenAsOne) {
  const testsupport::PortBlock block(4);
  const int base = block.Min();
  portgetter::FreePortGetter g(base, base + 3, 0);
  EXPECT_EQ(*g.GetFreePort(), base);
  EXPECT_EQ(*g.GetFreePort(), base + 1);
  EXPECT_EQ(*g.GetFreePort(), base + 2);
  EXPECT_FALSE(g.GetFreePort());
}

TEST(PortGetterTest, PortInTimeWaitCountsAsFreeOnceReleased) {
  const testsupport::PortBlock block(4);
  const int base = block.Min();
  {
    // A server with SO_REUSEADDR, as servers usually have, closes its side of
    // a connection first: its port lingers in TIME_WAIT after the listener is gone.
    Held listener(SOCK_STREAM, "::", base, true, false, true);
    ASSERT_TRUE(listener.Ok());
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(base));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int server = ::accept(listener.Fd(), nullptr, nullptr);
    ASSERT_GE(server, 0);
    ::close(server);
    char b;
    (void)::recv(client, &b, 1, 0);  // the server's FIN
    ::close(client);
  }
  // Without SO_REUSEADDR the port cannot be listened on now.
  Held plain(SOCK_STREAM, "::", base, true);
  if (plain.Ok()) GTEST_SKIP() << "the connection did not linger";

  portgetter::FreePortGetter g(base, base + 2, 2);
  auto p = g.GetFreePort();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, base);
}

TEST(PortGetterTest, ConcurrentCallersGetDistinctPorts) {
  const testsupport::PortBlock block(50);
  const int base = block.Min();
  auto g = portgetter::NewFreePortGetter(base, base + 50, 2);
  std::mutex mu;
  std::vector<int64_t> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto p = g->GetFreePort();
        std::lock_guard lock(mu);
        got.push_back(p ? *p : -1);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 24u);
  EXPECT_FALSE(distinct.contains(-1));
  for (int64_t p : distinct) {
    EXPECT_EQ((p - base) % 2, 0);
    EXPECT_LT(p, base + 50);
  }
}

// A quarantined port stays reserved (its container may still run) until it
// is released; the counts behind the port gauges follow.
TEST(PortGetterTest, QuarantinedPortsStayReservedUntilReleased) {
  const testsupport::PortBlock block(6);
  const int base = block.Min();
  portgetter::FreePortGetter g(base, base + 6, 2);
  EXPECT_EQ(g.Capacity(), 3);
  const int64_t a = *g.GetFreePort();
  const int64_t b = *g.GetFreePort();
  g.Quarantine(a);
  g.Quarantine(base + 4);  // not reserved: ignored
  EXPECT_EQ(g.InUse(), 2);
  EXPECT_EQ(g.Quarantined(), 1);
  EXPECT_EQ(*g.GetFreePort(), base + 4);
  EXPECT_FALSE(g.GetFreePort()) << "the quarantined port was handed out";
  g.DeletePort(b);
  EXPECT_EQ(*g.GetFreePort(), b);
  g.DeletePort(a);
  EXPECT_EQ(g.Quarantined(), 0);
  EXPECT_EQ(*g.GetFreePort(), a);
  EXPECT_EQ(g.InUse(), 3);
}

struct CapacityCase {
  int64_t minOffset, maxOffset, step;
  int64_t want;
};

TEST(PortGetterTest, CapacityCountsTheStartPortsOfTheRange) {
  const CapacityCase cases[] = {
      {0, 10, 2, 5}, {0, 11, 2, 6}, {0, 10, 1, 10}, {0, 10, 0, 10}, {0, 0, 2, 1}, {5, 5, 2, 1}, {0, 1, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.minOffset << ".." << c.maxOffset << " step " << c.step);
    const int64_t base = 40000;
    // maxPort 0 means unbounded; keep that case out of the table's offsets.
    const int64_t maxPort = c.maxOffset == 0 && c.minOffset == 0 ? base : base + c.maxOffset;
    portgetter::FreePortGetter g(base + c.minOffset, maxPort, c.step);
    EXPECT_EQ(g.Capacity(), c.want);
  }
  EXPECT_EQ(portgetter::FreePortGetter(65000, 0, 100).Capacity(), 5) << "unbounded: ranges up to the highest port";
  EXPECT_EQ(portgetter::FreePortGetter(0, 10, 2).Capacity(), 4) << "port 0 is never handed out";
  // The shipped range, as the docs count it: two blocks of two port numbers per output.
  EXPECT_EQ(portgetter::FreePortGetter(30000, 30999, 2).Capacity() / 2, 250);
}

}  // namespace
