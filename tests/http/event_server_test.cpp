#include "http/event_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "ports.h"
#include "timer/clock.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string readAll(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// One whole answer (its head and a Content-Length body); empty when the
// connection ended first.
std::string readAnswer(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    if (size_t end = got.find("\r\n\r\n"); end != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= end + 4 + length) return got;
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<size_t>(n));
  }
}

// Whether the server has closed the connection: at once (`wait` false), or
// within the socket's 10 s receive timeout, since its end may reach us a
// moment after the server closed.
bool closedByServer(int fd, bool wait) {
  char c;
  const ssize_t n = recv(fd, &c, 1, MSG_PEEK | (wait ? 0 : MSG_DONTWAIT));
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A server whose "/long" requests wait for cancellation (or 60 s) on a thread
// of their own, counting how they ended; its timeouts follow `clock`.
struct LongServer {
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::unique_ptr<http::EventServer> server;
  std::thread loop;
  int port = 0;

  explicit LongServer(std::shared_ptr<timer::Clock> clock = timer::SteadyClock(),
                      std::chrono::milliseconds idle = 5s, std::chrono::milliseconds io = 5s) {
    http::EventServer::Options opts;
    opts.clock = std::move(clock);
    opts.idle_timeout = idle;
    opts.io_timeout = io;
    opts.runs_long = [](const http::Request& req) { return req.path == "/long"; };
    server = std::make_unique<http::EventServer>(
        [this](const http::Request& req, http::Response& res, const http::Cancellation& cancel) {
          if (req.path == "/long") {
            ++started;
            if (cancel.WaitFor(60s)) ++cancelled;
          }
          res.SetContent("done\n", "text/plain");
        },
        std::move(opts));
    int err = 0;
    port = server->Listen("127.0.0.1", 0, err);
    loop = std::thread([this] { server->Serve(); });
  }
  ~LongServer() {
    server->Stop();
    loop.join();
  }
};

TEST(EventServerTest, LongRequestEndsWhenItsClientHangsUp) {
  auto clock = std::make_shared<timer::ManualClock>();
  LongServer s(clock, 1s, 1s);
  ASSERT_GT(s.port, 0);
  int fd = connectTo(s.port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /long HTTP/1.1\r\nHost: t\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return s.started.load() == 1; }, 30s));
  // A long request has no time limit.
  clock->Advance(1h);
  EXPECT_FALSE(closedByServer(fd, false));
  EXPECT_EQ(s.cancelled.load(), 0);
  // Short requests are answered meanwhile.
  int other = connectTo(s.port);
  std::string quick = "GET /quick HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  send(other, quick.data(), quick.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(readAll(other).ends_with("\r\n\r\ndone\n"));
  close(other);
  close(fd);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return s.cancelled.load() == 1; }, 30s));
}

TEST(EventServerTest, StopEndsRunningLongRequests) {
  auto s = std::make_unique<LongServer>();
  int fd = connectTo(s->port);
  std::string req = "GET /long HTTP/1.1\r\nHost: t\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return s->started.load() == 1; }, 30s));
  s.reset();  // Stop and join: returns although the handler would wait 60 s
  EXPECT_EQ(readAll(fd), "");
  close(fd);
}

struct TimeoutCase {
  std::string name;
  std::string sent;                   // in one write, after which one answer comes
  std::chrono::milliseconds stillOpen;  // the clock moved this far, the connection is open ...
  std::chrono::milliseconds closedAt;   // ... and at this, closed
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class EventServerTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// Idle 1 s, I/O 5 s, on a manual clock: a connection ends exactly when the
// limit of what it is doing has passed, not on a sweep.
TEST_P(EventServerTimeoutTest, ConnectionEndsWhenItsLimitHasPassed) {
  const TimeoutCase& c = GetParam();
  auto clock = std::make_shared<timer::ManualClock>();
  LongServer s(clock, 1s, 5s);
  ASSERT_GT(s.port, 0);
  int fd = connectTo(s.port);
  ASSERT_GE(fd, 0);
  send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(readAnswer(fd).starts_with("HTTP/1.1 200 OK\r\n"));
  // Returns once the loop is past the dispatch that answered (and set the next limit).
  clock->Advance(0ms);
  clock->Advance(c.stillOpen);
  EXPECT_FALSE(closedByServer(fd, false));
  clock->Advance(c.closedAt - c.stillOpen);
  EXPECT_TRUE(closedByServer(fd, true));
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventServerTimeoutTest,
    ::testing::Values(
        // Kept alive after its answer, it waits idle for its next request.
        TimeoutCase{"IdleAfterAnAnswer", "GET /a HTTP/1.1\r\nHost: t\r\n\r\n", 999ms, 1000ms},
        // Half of the next request came with the first: it has the I/O limit to arrive whole.
        TimeoutCase{"HalfARequest", "GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHo", 4999ms, 5000ms}),
    [](const auto& info) { return info.param.name; });

TEST(EventServerTest, ARequestMovesTheIdleLimit) {
  auto clock = std::make_shared<timer::ManualClock>();
  LongServer s(clock, 1s, 5s);
  int fd = connectTo(s.port);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /a HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(readAnswer(fd).starts_with("HTTP/1.1 200 OK\r\n"));
    clock->Advance(0ms);  // past the answer's dispatch
    clock->Advance(900ms);
    EXPECT_FALSE(closedByServer(fd, false)) << "request " << i;
  }
  clock->Advance(100ms);
  EXPECT_TRUE(closedByServer(fd, true));
  close(fd);
}

TEST(EventServerTest, StopBeforeServeReturnsAtOnce) {
  http::EventServer server([](const http::Request&, http::Response&, const http::Cancellation&) {}, {});
  int err = 0;
  ASSERT_GT(server.Listen("127.0.0.1", 0, err), 0);
  server.Stop();
  server.Stop();
  EXPECT_TRUE(server.Serve());
}

}  // namespace
