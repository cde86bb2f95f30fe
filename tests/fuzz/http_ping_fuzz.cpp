// Fuzz target: the "/ping" health check and the HTTP request handling around it.
//
// The service's HTTP endpoints run in this process on a loopback port (the
// query reading of "/ping" is not a function of its own, so it is reached
// through the web framework's request handling). The first byte picks a mode:
//   query (low three bits not all set): the rest is the query of
//         "GET /ping?<query> HTTP/1.1". When the query is plain (printable
//         ASCII without blanks or a second "?"), the answer must be 204 with
//         no body exactly when the first value of "service_node_id", as the
//         framework parses the query (which ends at a "#"), is this
//         instance's ID, and otherwise 400 with the JSON string body; for
//         other queries any answer but 500 will do.
//   raw (low three bits all set; slower, so rarer): the rest is sent as it
//         is, as one or more raw requests; no answer may be 500.
// In both modes the server must answer and keep serving.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include <fmt/format.h>

#include "config/config.h"
#include "fuzz_support.h"
#include "http/server.h"
#include "logger/logger.h"

namespace {

constexpr std::string_view kNodeID = "7c1f0f52-3e5b-4f0e-9a51-2d8e6b1c4a90";
constexpr std::string_view kNotEqualBody = "\"service_node_id is not equal to executed one in this instance\"\n";
constexpr int kAnswerTimeoutMs = 10000;  // for a request the server must answer and close
// Raw requests may leave the connection open (keep-alive, a body still to
// come, or a second request in the same write, which the framework only reads
// after its keep-alive wait); their exchange ends after this much silence.
constexpr int kRawIdleMs = 25;

int ServerPort() {
  // Built once and never destroyed; its serving thread runs until the fuzzer exits.
  static const int port = [] {
    config::Config cfg;
    cfg.ServiceNodeID = std::string(kNodeID);
    cfg.ServiceVersion = "v1.2.3";
    cfg.HTTP.Port = 0;
    auto srv = http::NewServer(cfg, logger::Logger(), std::make_shared<metrics::ServiceMetrics>(),
                               [] { return metrics::CapacityFigures{}; });
    if (!srv) fuzz::Broken("http server", srv.error().Message());
    auto* server = new std::shared_ptr<http::Server>(*srv);
    std::thread([server] { (void)(*server)->Start(); }).detach();
    for (int i = 0; i < 10000 && (*server)->Port() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fuzz::Check((*server)->Port() != 0, "http server did not start");
    return (*server)->Port();
  }();
  return port;
}

// Whether `raw` holds a whole first response: its headers and as much body as
// its Content-Length says (none for 204, 304 and 1xx).
bool HasWholeAnswer(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return false;
  const std::string_view status(raw.data() + 9, 3);
  if (status == "204" || status == "304" || status[0] == '1') return true;
  std::string head = raw.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  size_t length = 0;
  for (size_t i = at + 17; i < head.size() && head[i] != '\r'; ++i) {
    if (head[i] >= '0' && head[i] <= '9') length = length * 10 + static_cast<size_t>(head[i] - '0');
  }
  return raw.size() - (end + 4) >= length;
}

// Connects `fd` to the server. libFuzzer's unit-timeout alarm (SIGALRM every
// few seconds, its handler installed without SA_RESTART) can interrupt the
// call; the connection is then still being made, so its outcome is awaited.
bool Connect(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(ServerPort()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kAnswerTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) errno = ETIMEDOUT;
  int err = 0;
  socklen_t len = sizeof err;
  if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  errno = err;
  return err == 0;
}

// Sends `request` and reads until the server closes the connection, or with
// `firstOnly` until the first response is whole. When the server stays silent
// for `idleMs`, reading stops: a failure when `mustAnswer`, otherwise the end
// of the answer (a request may leave the server waiting for more). The sending
// side stays open: the framework does not answer a client that has
// half-closed its connection.
std::string Exchange(std::string_view request, int idleMs, bool mustAnswer, bool firstOnly) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzz::Check(fd >= 0, "socket");
  if (!Connect(fd)) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    fuzz::Broken("http server refuses connections", why);
  }
  // The server may answer and close before it has read everything. Calls
  // the alarm interrupted are made again.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, idleMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::close(fd);
      if (mustAnswer) {
        fuzz::Broken("http server did not finish its answer", fmt::format("{} bytes so far", answer.size()));
      }
      return answer;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed (or reset after an early answer)
    answer.append(buf, static_cast<size_t>(n));
    if (firstOnly && HasWholeAnswer(answer)) break;
  }
  ::close(fd);
  return answer;
}

struct Answer {
  int status = 0;
  std::string body;
};

// The first response of `raw` (status and body; the body runs to the end).
Answer FirstAnswer(const std::string& raw) {
  Answer a;
  if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  if (auto end = raw.find("\r\n\r\n"); end != std::string::npos) a.body = raw.substr(end + 4);
  return a;
}

bool NoServerError(const std::string& raw) {
  // Every status line of the answers, pipelined ones included.
  for (size_t pos = raw.find("HTTP/1.1 500"); pos != std::string::npos; pos = raw.find("HTTP/1.1 500", pos + 1)) {
    if (pos == 0 || raw.compare(pos - 2, 2, "\r\n") == 0 || raw[pos - 1] == '\n') return false;
  }
  return true;
}

bool PlainQuery(std::string_view q) {
  if (q.size() > 4096) return false;
  for (char c : q) {
    if (c <= ' ' || c >= 0x7F || c == '?') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool raw = (data[0] & 7) == 7;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if (raw) {
    const std::string answer = Exchange(rest, kRawIdleMs, false, false);
    fuzz::Check(NoServerError(answer), "500 answer to a raw request");
    // Still serving. A second connection gets a chance: once in a CI run an
    // answer came back incomplete, which no replay of that input has shown
    // again (likely the alarm cutting poll short, before its interruptions
    // were retried). A server that stopped serving fails both.
    const std::string ping =
        fmt::format("GET /ping?service_node_id={} HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n", kNodeID);
    std::string first = Exchange(ping, kAnswerTimeoutMs, false, true);
    if (!HasWholeAnswer(first)) {
      fmt::print(stderr, "slow answer after a raw request ({} bytes in {} ms); asking again\n", first.size(),
                 kAnswerTimeoutMs);
      first = Exchange(ping, kAnswerTimeoutMs, true, true);
    }
    fuzz::Check(FirstAnswer(first).status == 204, "server stopped answering");
    return 0;
  }

  const bool plain = PlainQuery(rest);
  const std::string answer = Exchange("GET /ping?" + rest + " HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n",
                                      plain ? kAnswerTimeoutMs : kRawIdleMs, plain, true);
  fuzz::Check(NoServerError(answer), "500 answer to /ping");
  const Answer a = FirstAnswer(answer);
  if (!plain) return 0;
  // The framework drops a fragment ("#" and what follows) from the target.
  const std::string query = rest.substr(0, rest.find('#'));
  httplib::Params params;
  if (!query.empty()) httplib::detail::parse_query_text(query, params);
  auto it = params.lower_bound("service_node_id");
  const bool match = it != params.end() && it->first == "service_node_id" && it->second == kNodeID;
  if (match) {
    if (a.status != 204 || !a.body.empty()) {
      fuzz::Broken("the right ID was refused", fmt::format("{:?} for {:?}", answer.substr(0, 200), rest));
    }
  } else if (a.status != 400 || a.body != kNotEqualBody) {
    fuzz::Broken("a wrong or missing ID was not refused", fmt::format("{:?} for {:?}", answer.substr(0, 200), rest));
  }
  return 0;
}
