// The whole service against clients that misbehave: idle and slow HTTP
// connections, absurd request framing, abandoned profiles, and control
// requests and platform answers whose texts cannot be passed on whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service.h"

namespace {

using namespace std::chrono_literals;
using siptranslator::Siptranslator;
using testsupport::Service;
using testsupport::SipEndpoint;
using Clock = std::chrono::steady_clock;

// A TCP connection to a loopback port, closed on destruction.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    timeval tv{30, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool Ok() const { return fd_ >= 0; }
  bool Send(const std::string& s) const {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the peer closes, the receive timeout passes or `until` arrives.
  std::string Read(const std::string& until = "\r\n\r\n") const {
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

TEST(HostileInputTest, IdleAndSlowConnectionsDoNotStarveTheListeners) {
  Service svc;
  // The instance's own ID is not known outside; a wrong one is answered 400,
  // which shows the check being served just as well.
  const std::string node = "not-this-instance";
  struct Case {
    const char* name;
    const char* port_key;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"health check", "HTTP_PORT", Get("/ping?service_node_id=" + node), "HTTP/1.1 400 "},
      {"profiling index", "PPROF_PORT", Get("/debug/pprof/cmdline"), "HTTP/1.1 200 "},
  };
  constexpr int kIdle = 300;
  constexpr int kSlow = 20;
  const auto fds = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(svc.child->Pid()) + "/fd")) {
      ++n;
    }
    return n;
  };
  const size_t fds_before = fds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = std::stoi(svc.env.at(c.port_key));
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < kIdle; ++i) {
      held.push_back(std::make_unique<Conn>(port));
      ASSERT_TRUE(held.back()->Ok());
    }
    // Slow clients: a request begun and never finished.
    for (int i = 0; i < kSlow; ++i) {
      held.push_back(std::make_unique<Conn>(port));
      ASSERT_TRUE(held.back()->Send("GET /ping HTTP/1.1\r\nHost: slo"));
    }
    const auto start = Clock::now();
    Conn probe(port);
    ASSERT_TRUE(probe.Ok());
    ASSERT_TRUE(probe.Send(c.request));
    const std::string got = probe.Read();
    const auto took = Clock::now() - start;
    EXPECT_TRUE(got.starts_with(c.status)) << got;
    // The discovery check gives up after 1 s; a loaded test machine gets more.
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  // Every connection, the half-sent ones included, is let go again.
  bool released = false;
  for (const auto deadline = Clock::now() + 30s; !released && Clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    released = fds() <= fds_before;
  }
  EXPECT_TRUE(released) << fds() << " descriptors, " << fds_before << " before";
}

TEST(HostileInputTest, AbsurdContentLengthIsRefusedAtOnce) {
  Service svc;
  const int port = std::stoi(svc.env.at("HTTP_PORT"));
  for (const char* length : {"18446744073709551616", "18446744073709551615", "-1", "abc", "1e3", "0x10", "+5", "5 5",
                             ""}) {
    SCOPED_TRACE(length);
    Conn c(port);
    ASSERT_TRUE(c.Ok());
    const auto start = Clock::now();
    ASSERT_TRUE(c.Send(std::string("POST /ping HTTP/1.1\r\nHost: t\r\nContent-Length: ") + length + "\r\n\r\n"));
    const std::string got = c.Read();
    const auto took = Clock::now() - start;
    // A huge but well-formed length is too large; anything else is malformed.
    const bool huge = std::string(length) == "18446744073709551615";
    EXPECT_TRUE(got.starts_with(huge ? "HTTP/1.1 413 " : "HTTP/1.1 400 ")) << got;
    // The connection's read timeout is 5 s; the answer must not wait for it.
    EXPECT_LT(took, 3s);
  }
  Conn after(port);
  ASSERT_TRUE(after.Send(Get("/ping")));
  EXPECT_TRUE(after.Read().starts_with("HTTP/1.1 400 "));
}

TEST(HostileInputTest, AbandonedProfileStopsAndTheNextOneRuns) {
  Service svc;
  const int port = std::stoi(svc.env.at("PPROF_PORT"));
  {
    Conn abandoned(port);
    ASSERT_TRUE(abandoned.Send(Get("/debug/pprof/profile?seconds=3600")));
    std::this_thread::sleep_for(500ms);  // the profile is under way
  }
  // Until the service has noticed, a new profile may still be refused (409).
  std::string got;
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    Conn next(port);
    ASSERT_TRUE(next.Send(Get("/debug/pprof/profile?seconds=1")));
    got = next.Read("\r\n\r\n");
    if (!got.starts_with("HTTP/1.1 409 ")) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_NE(got.find("Content-Disposition: attachment; filename=\"profile\""), std::string::npos) << got;
}

TEST(HostileInputTest, TextsWithNulBytesAreRefusedNotCut) {
  Service svc;
  SipEndpoint sip;
  const std::string addr = sip.Addr();

  // Texts that reach the container: refused before anything starts.
  struct TextCase {
    const char* name;
    void (*set)(siptranslator::AddOutputRequest&);
  };
  const TextCase texts[] = {
      {"SessionID", [](siptranslator::AddOutputRequest& r) { r.set_sessionid(std::string("sess\0ion", 8)); }},
      {"HideSessionID",
       [](siptranslator::AddOutputRequest& r) { r.mutable_output()->set_hidesessionid(std::string("\0hide", 5)); }},
  };
  for (const TextCase& c : texts) {
    SCOPED_TRACE(c.name);
    auto req = Service::AddRequest("t1", addr);
    c.set(req);
    auto st = svc.Call(&Siptranslator::Stub::AddOutput, req);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_NE(st.error_message().find("NUL"), std::string::npos) << st.error_message();
  }
  EXPECT_TRUE(svc.platform->Calls(platform::kGetTechUser).empty());

  // An address with a NUL inside does not parse, so the three spellings can
  // no longer be three outputs towards one endpoint.
  struct AddrCase {
    std::string id;
    std::string addr;
    grpc::StatusCode code;
  };
  const AddrCase addrs[] = {
      {"a1", addr + std::string("\0a", 2), grpc::StatusCode::INTERNAL},
      {"a2", addr + std::string("\0b", 2), grpc::StatusCode::INTERNAL},
      {"a3", std::string("127.0.0.1\0", 10) + addr.substr(addr.find(':')), grpc::StatusCode::INTERNAL},
      {"a4", addr, grpc::StatusCode::OK},
  };
  for (const AddrCase& c : addrs) {
    SCOPED_TRACE(c.id);
    auto st = svc.Add(c.id, c.addr);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (c.code == grpc::StatusCode::INTERNAL) {
      EXPECT_NE(st.error_message().find("invalid NUL byte in address"), std::string::npos) << st.error_message();
    }
  }
  EXPECT_TRUE(sip.Recv().has_value());
  EXPECT_TRUE(svc.Remove("a4").ok());
}

TEST(HostileInputTest, SlugWithNulByteFromThePlatformIsRefusedNotCut) {
  Service svc;
  SipEndpoint sip;
  const auto req = Service::AddRequest("s1", sip.Addr());
  svc.platform->SetSlug(req.eventid(), std::string("event\0elsewhere", 15));
  auto st = svc.Call(&Siptranslator::Stub::AddOutput, req);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  EXPECT_EQ(st.error_message(), "invalid slug: contains a NUL byte");
  EXPECT_TRUE(testsupport::ChildrenOf(svc.child->Pid()).empty()) << "a container was started";

  // Nothing was left behind: the same output starts once the slug is whole.
  svc.platform->SetSlug(req.eventid(), "event");
  st = svc.Call(&Siptranslator::Stub::AddOutput, req);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(sip.Recv().has_value());
  EXPECT_TRUE(svc.Remove("s1").ok());
}

TEST(HostileInputTest, PortWithLeadingZerosIsTheSameNumber) {
  Service svc;
  SipEndpoint sip;
  const std::string port = std::to_string(sip.Port());
  struct Case {
    std::string spelling;
    bool ok;
  };
  const Case cases[] = {
      {"0" + port, true},
      {"00" + port, true},
      {std::string(12, '0') + port, true},
      {"065536", false},
      {"0000099999", false},
      {"99999999999999999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelling);
    // The output removed before leaves the table once it has stopped, and
    // its ports come back once its container is gone; until then the same
    // ID and address, or the single translator's room, are taken.
    grpc::Status st;
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
      st = svc.Add("z", "127.0.0.1:" + c.spelling);
      if (st.error_code() != grpc::StatusCode::ALREADY_EXISTS &&
          st.error_message().find("no free udp port") == std::string::npos) {
        break;
      }
    }
    if (!c.ok) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_NE(st.error_message().find("invalid port"), std::string::npos) << st.error_message();
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error_message();
    // The relay sends to the endpoint the number names.
    EXPECT_TRUE(sip.Recv().has_value());
    ASSERT_TRUE(svc.Remove("z").ok());
  }
}

}  // namespace
