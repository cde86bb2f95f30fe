// The control port under peers that hold what they can: streams, idle
// connections, descriptors, and an output whose address takes long to
// resolve. The service runs as a child process; the peers speak raw TCP,
// HTTP/2 and DNS over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_agent.h"
#include "proc.h"
#include "sanitized.h"
#include "service.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using siptranslator::Siptranslator;
using testsupport::Service;
using testsupport::SipEndpoint;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd ConnectTcp(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

// Waits until the peer has closed `fd` (end of stream or reset), discarding
// what it sends; false at the deadline.
bool WaitClosed(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

// --- HTTP/2, as much as a peer that opens streams and never sends needs.

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

constexpr uint8_t kHeaders = 0x1, kSettings = 0x4;
constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;
constexpr uint16_t kSettingsMaxConcurrentStreams = 0x3;

std::string EncodeFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload = {}) {
  std::string f;
  const auto len = static_cast<uint32_t>(payload.size());
  f += static_cast<char>(len >> 16);
  f += static_cast<char>(len >> 8);
  f += static_cast<char>(len);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

// An HPACK literal field without indexing, with a new name, no Huffman code.
std::string Literal(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  out += value;
  return out;
}

class H2Peer {
 public:
  explicit H2Peer(int port) : fd_(ConnectTcp(port)) {}
  bool Connected() const { return fd_.get() >= 0; }

  bool Send(const std::string& bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next frame, or nullopt at the deadline or when the connection ended
  // (then Ended() is true).
  std::optional<Frame> Read(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (buf_.size() >= 9) {
        const size_t len = (static_cast<uint8_t>(buf_[0]) << 16) | (static_cast<uint8_t>(buf_[1]) << 8) |
                           static_cast<uint8_t>(buf_[2]);
        if (buf_.size() >= 9 + len) {
          Frame f;
          f.type = static_cast<uint8_t>(buf_[3]);
          f.flags = static_cast<uint8_t>(buf_[4]);
          for (int i = 5; i < 9; ++i) f.stream = (f.stream << 8) | static_cast<uint8_t>(buf_[i]);
          f.stream &= 0x7fffffff;
          f.payload = buf_.substr(9, len);
          buf_.erase(0, 9 + len);
          return f;
        }
      }
      if (ended_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[16384];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ended_ = true;
      }
    }
  }
  bool Ended() const { return ended_; }

 private:
  Fd fd_;
  std::string buf_;
  bool ended_ = false;
};

TEST(ControlPortTest, StreamsBeyondTheCapEndTheirConnectionWhileOtherCallsGoOn) {
  Service svc;
  const int port = std::stoi(svc.env.at("GRPC_PORT"));
  H2Peer peer(port);
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(peer.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + EncodeFrame(kSettings, 0, 0)));

  // The server announces the cap; it holds a peer to it once the peer has
  // acknowledged it.
  std::optional<uint32_t> announced;
  while (!announced) {
    auto f = peer.Read(20s);
    ASSERT_TRUE(f) << "no SETTINGS from the server";
    if (f->type != kSettings || (f->flags & kAck) != 0) continue;
    announced = std::numeric_limits<uint32_t>::max();
    for (size_t i = 0; i + 6 <= f->payload.size(); i += 6) {
      const auto id = static_cast<uint16_t>((static_cast<uint8_t>(f->payload[i]) << 8) |
                                            static_cast<uint8_t>(f->payload[i + 1]));
      uint32_t value = 0;
      for (size_t j = 2; j < 6; ++j) value = (value << 8) | static_cast<uint8_t>(f->payload[i + j]);
      if (id == kSettingsMaxConcurrentStreams) announced = value;
    }
  }
  EXPECT_EQ(*announced, 100u);
  ASSERT_TRUE(peer.Send(EncodeFrame(kSettings, kAck, 0)));

  // 150 calls whose message never comes.
  const std::string block = Literal(":method", "POST") + Literal(":scheme", "http") +
                            Literal(":path", "/siptranslator.Siptranslator/SetOutputLive") +
                            Literal(":authority", "localhost") + Literal("content-type", "application/grpc") +
                            Literal("te", "trailers");
  constexpr uint32_t kStreams = 150;
  std::string burst;
  for (uint32_t i = 0; i < kStreams; ++i) burst += EncodeFrame(kHeaders, kEndHeaders, 1 + 2 * i, block);
  ASSERT_TRUE(peer.Send(burst));

  // The stream past the cap ends the connection, and every call on it; no
  // stream past the cap was ever served.
  uint32_t highestAnswered = 0;
  while (!peer.Ended()) {
    auto f = peer.Read(30s);
    if (!f) break;
    if (f->type == kHeaders) highestAnswered = std::max(highestAnswered, f->stream);
  }
  EXPECT_TRUE(peer.Ended()) << "the connection holds more streams than the cap";
  EXPECT_LE(highestAnswered, 1 + 2 * 99u);

  // Other peers' calls are answered meanwhile and afterwards.
  siptranslator::SetOutputLiveRequest live;
  live.set_outputid("none");
  EXPECT_EQ(svc.Call(&Siptranslator::Stub::SetOutputLive, live, 10s).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST(ControlPortTest, IdleConnectionsAreClosed) {
  Service svc(std::map<std::string, std::string>{{"GRPC_MAX_CONNECTION_IDLE_SEC", "1"}});
  const int port = std::stoi(svc.env.at("GRPC_PORT"));

  // A connection that never speaks, and a client that made one call and
  // then stayed quiet: both are closed by the server.
  Fd silent = ConnectTcp(port);
  ASSERT_GE(silent.get(), 0);

  auto channel = grpc::CreateChannel("127.0.0.1:" + svc.env.at("GRPC_PORT"), grpc::InsecureChannelCredentials());
  auto stub = Siptranslator::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  siptranslator::SetOutputLiveRequest live;
  live.set_outputid("none");
  google::protobuf::Empty resp;
  ASSERT_EQ(stub->SetOutputLive(&ctx, live, &resp).error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);

  EXPECT_TRUE(WaitClosed(silent.get(), 30s)) << "a silent connection stays open";
  // A channel whose connection the server closed goes idle.
  const auto deadline = std::chrono::system_clock::now() + 30s;
  grpc_connectivity_state state = GRPC_CHANNEL_READY;
  while (state == GRPC_CHANNEL_READY && channel->WaitForStateChange(state, deadline)) state = channel->GetState(false);
  EXPECT_NE(state, GRPC_CHANNEL_READY) << "an idle client connection stays open";
}

TEST(ControlPortTest, ConnectionsBeyondTheMemoryBudgetAreClosedWhileCallsGoOn) {
  constexpr size_t kConnections = 600;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < kConnections + 200) GTEST_SKIP() << "too few descriptors for the test: " << own.rlim_cur;
  // Far below what 600 HTTP/2 connections hold.
  Service svc(std::map<std::string, std::string>{{"GRPC_MAX_MEMORY_MB", "2"}});
  const int port = std::stoi(svc.env.at("GRPC_PORT"));
  const std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + EncodeFrame(kSettings, 0, 0);
  std::vector<Fd> held;
  for (size_t i = 0; i < kConnections; ++i) {
    Fd c = ConnectTcp(port);
    ASSERT_GE(c.get(), 0) << "connection " << i;
    ASSERT_EQ(::send(c.get(), hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    held.push_back(std::move(c));
  }
  auto closedByServer = [&] {
    size_t closed = 0;
    char buf[4096];
    for (const Fd& c : held) {
      ssize_t n;
      while ((n = ::recv(c.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  };
  // How many go depends on what the quota sees held when it reclaims: a
  // loaded machine may see every one of them idle and close them all. What
  // matters is that some go and the port still serves.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return closedByServer() > 0; }, 30s, 100ms))
      << "all " << kConnections << " connections kept";

  siptranslator::SetOutputLiveRequest live;
  live.set_outputid("none");
  EXPECT_EQ(svc.Call(&Siptranslator::Stub::SetOutputLive, live, 10s).error_code(), grpc::StatusCode::NOT_FOUND);
}

// How many connections wait unaccepted at the listener on `port` in the
// service's network namespace: the accept queue the kernel shows for a
// listening socket (rx_queue of a socket in state 0A); -1 when none is found.
int64_t AcceptQueueOf(pid_t pid, int port) {
  int64_t found = -1;
  for (const char* file : {"net/tcp", "net/tcp6"}) {
    std::istringstream in(testsupport::ProcFile(pid, file));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, st, queues;
      f >> slot >> local >> remote >> st >> queues;
      if (st != "0A") continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      const auto qcolon = queues.find(':');
      found = std::max<int64_t>(found, std::stoll(queues.substr(qcolon + 1), nullptr, 16));
    }
  }
  return found;
}

TEST(ControlPortTest, AfterDescriptorsRanOutThePortServesAgainOrTheProcessEnds) {
  // A sanitizer's runtime needs descriptors of its own.
  if (testsupport::kSanitized) GTEST_SKIP() << "a sanitizer runtime needs descriptors of its own";
  consulfake::Options o;
  o.Token = "token";
  auto agent = consulfake::FakeAgent::Start(o);
  ASSERT_TRUE(agent) << agent.error().Message();
  Service svc(std::map<std::string, std::string>{{"CONSUL_ENABLED", "true"},
               {"CONSUL_AGENT_HTTP_ADDR", "http://" + (*agent)->Address()},
               {"CONSUL_RE_REGISTER_TIME_SEC", "1s"},
               {"GRPC_MAX_CONNECTION_IDLE_SEC", "300"}});
  std::vector<consulfake::ServiceEntry> entries;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    entries = (*agent)->Services(svc.env.at("CONSUL_SERVICE_GROUP"));
    return entries.size() == 1;
  }));
  const std::string ping = "/ping?service_node_id=" + entries[0].ID;
  const int grpcPort = std::stoi(svc.env.at("GRPC_PORT"));
  httplib::Client http("127.0.0.1", std::stoi(svc.env.at("HTTP_PORT")));
  http.set_connection_timeout(1s);
  http.set_read_timeout(2s);
  auto pingStatus = [&] {
    auto r = http.Get(ping);
    return r ? r->status : -1;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return pingStatus() == 204; })) << "not healthy at the start";

  const pid_t pid = svc.child->Pid();
  rlimit low{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &low), 0);
  low.rlim_cur = static_cast<rlim_t>(testsupport::CountFds(pid) + 40);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

  // Idle connections until the service has no descriptor left for the next:
  // connections then wait in its listener's queue. A few waiting while the
  // service still has descriptors is only a listener that has not caught up
  // yet; a service at its limit with several waiting cannot catch up.
  std::vector<Fd> idle;
  const auto exhausted = [&] {
    return testsupport::CountFds(pid) + 2 >= static_cast<int64_t>(low.rlim_cur) && AcceptQueueOf(pid, grpcPort) >= 5;
  };
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        for (int i = 0; i < 10; ++i) {
          Fd c = ConnectTcp(grpcPort);
          if (c.get() >= 0) idle.push_back(std::move(c));
        }
        return exhausted() || idle.size() > 400;
      },
      30s));
  ASSERT_TRUE(exhausted()) << "the listener kept up with " << idle.size() << " connections";
  EXPECT_NE(pingStatus(), 204);

  // The descriptors come free; from here until the control port accepts
  // again or the process has ended, /ping must not report health.
  idle.clear();
  bool healthyWhileRefusing = false;
  std::optional<int> exit;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        exit = svc.child->Wait(0ms);
        if (exit) return true;
        if (AcceptQueueOf(pid, grpcPort) == 0) return true;
        if (pingStatus() == 204 && AcceptQueueOf(pid, grpcPort) > 0) healthyWhileRefusing = true;
        return false;
      },
      30s, 50ms));
  EXPECT_FALSE(healthyWhileRefusing) << "/ping answered 204 while the control port did not accept";
  if (exit) {
    EXPECT_NE(*exit, 0);
    svc.child.reset();
    return;
  }
  siptranslator::SetOutputLiveRequest live;
  live.set_outputid("none");
  EXPECT_EQ(svc.Call(&Siptranslator::Stub::SetOutputLive, live, 10s).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(pingStatus(), 204);
}

// --- DNS, as much as a resolver that asks for one name needs: the test's
// server holds the answers for the slow name until it is told to answer.

class SlowDns {
 public:
  // Listens on `ip`:53; the answer for `slowName` (A: 127.0.0.1) waits for
  // Release, every other name is answered at once as unknown.
  SlowDns(std::string ip, std::string slowName) : ip_(std::move(ip)), slow_(std::move(slowName)) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
    if (fd_.get() < 0 || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      fd_.reset();
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowDns() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Ok() const { return fd_.get() >= 0; }
  // Queries for the slow name received so far.
  int SlowQueries() const { return slowQueries_.load(); }
  void Release() { released_ = true; }

 private:
  struct Held {
    sockaddr_in from;
    std::string query;
  };

  // The query's name in dotted form ("a.b."), or empty when malformed.
  static std::string Name(const std::string& q, size_t& end) {
    std::string name;
    size_t i = 12;
    while (i < q.size()) {
      const auto len = static_cast<uint8_t>(q[i]);
      if (len == 0) {
        end = i + 1;
        return name.empty() ? "." : name;
      }
      if (len > 63 || i + 1 + len > q.size()) return {};
      name.append(q, i + 1, len);
      name += '.';
      i += 1 + len;
    }
    return {};
  }

  void answer(const Held& h) {
    size_t end = 0;
    const std::string name = Name(h.query, end);
    if (name.empty() || end + 4 > h.query.size()) return;
    const uint16_t qtype = static_cast<uint16_t>((static_cast<uint8_t>(h.query[end]) << 8) |
                                                 static_cast<uint8_t>(h.query[end + 1]));
    std::string r = h.query.substr(0, end + 4);  // header and question
    const bool known = name == slow_;
    const bool withA = known && qtype == 1;
    r[2] = static_cast<char>(0x84 | (h.query[2] & 0x01));  // response, authoritative, RD copied
    r[3] = static_cast<char>(known ? 0x00 : 0x03);         // NOERROR or NXDOMAIN
    r[4] = 0, r[5] = 1;                                     // one question
    r[6] = 0, r[7] = withA ? 1 : 0;
    for (int i = 8; i < 12; ++i) r[i] = 0;
    if (withA) {
      const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      r.append(reinterpret_cast<const char*>(rr), sizeof rr);
    }
    ::sendto(fd_.get(), r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&h.from), sizeof h.from);
  }

  void serve() {
    std::vector<Held> held;
    while (!stop_) {
      if (released_) {
        for (const auto& h : held) answer(h);
        held.clear();
      }
      pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Held h{};
      socklen_t len = sizeof h.from;
      char buf[512];
      const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&h.from), &len);
      if (n < 12) continue;
      h.query.assign(buf, static_cast<size_t>(n));
      size_t end = 0;
      if (Name(h.query, end) == slow_ && !released_) {
        ++slowQueries_;
        held.push_back(std::move(h));
      } else {
        answer(h);
      }
    }
  }

  const std::string ip_;
  const std::string slow_;
  Fd fd_;
  std::atomic<bool> stop_{false}, released_{false};
  std::atomic<int> slowQueries_{0};
  std::thread thread_;
};

TEST(ControlPortTest, OtherOutputsAreServedWhileAnOutputsAddressResolvesSlowly) {
  // The service gets a resolver configuration of its own in a mount
  // namespace, naming the test's DNS server on a loopback address.
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  // An address of its own per test process, in case two runs meet.
  const pid_t self = ::getpid();
  const std::string dnsIp = "127.53." + std::to_string(self % 250 + 1) + "." + std::to_string(self / 250 % 250 + 1);
  const std::string slowName = "slow-output.test.";
  SlowDns dns(dnsIp, slowName);
  if (!dns.Ok()) GTEST_SKIP() << "cannot listen on " << dnsIp << ":53";
  testsupport::TempDir dir;
  const std::string resolv = dir.Path() + "/resolv.conf";
  std::ofstream(resolv) << "nameserver " << dnsIp << "\noptions timeout:30 attempts:1\n";
  const std::vector<std::string> launcher = {"unshare", "-m", "sh", "-c",
                                             "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv};
  {
    testsupport::Child probe({"unshare", "-m", "true"}, {});
    if (probe.Wait(30s) != 0) GTEST_SKIP() << "no mount namespace here";
  }
  Service svc(Service::Options{.overrides = {{"TRANSCODER_MAX_PORT", "0"}}, .launcher = launcher});

  SipEndpoint sip;
  ASSERT_TRUE(svc.Add("live", sip.Addr()).ok());

  const std::string slowAddr = slowName + ":5004";
  auto slowAdd = std::async(std::launch::async, [&] { return svc.Add("slow", slowAddr); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dns.SlowQueries() > 0; })) << "the service never asked for the name";

  // The name's answer is held: every call below is answered only because
  // nothing waits for it.
  siptranslator::SetOutputLiveRequest live;
  live.set_outputid("live");
  EXPECT_TRUE(svc.Call(&Siptranslator::Stub::SetOutputLive, live, 10s).ok());

  // The output being built holds its ID and its address as a registered one
  // would.
  SipEndpoint other;
  const struct {
    std::string id, addr, message;
  } duplicates[] = {
      {"slow", slowAddr, "output address already exist"},
      {"slow", other.Addr(), "already exist"},
      {"another", slowAddr, "output address already exist"},
  };
  for (const auto& d : duplicates) {
    grpc::Status st = svc.Call(&Siptranslator::Stub::AddOutput, Service::AddRequest(d.id, d.addr), 10s);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS) << d.id << " " << d.addr << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), d.message) << d.id << " " << d.addr;
  }
  // A call for the output being built waits for its build and is then
  // served: a RemoveOutput that overtakes its AddOutput must find it.
  live.set_outputid("slow");
  auto slowLive = std::async(std::launch::async, [&] { return svc.Call(&Siptranslator::Stub::SetOutputLive, live, 60s); });
  EXPECT_EQ(slowAdd.wait_for(0s), std::future_status::timeout);

  dns.Release();
  ASSERT_EQ(slowAdd.wait_for(60s), std::future_status::ready);
  const grpc::Status added = slowAdd.get();
  EXPECT_TRUE(added.ok()) << added.error_message();
  ASSERT_EQ(slowLive.wait_for(60s), std::future_status::ready);
  const grpc::Status served = slowLive.get();
  EXPECT_TRUE(served.ok()) << served.error_message();
  live.set_outputid("live");
  EXPECT_TRUE(svc.Call(&Siptranslator::Stub::SetOutputLive, live, 10s).ok());
}

}  // namespace
