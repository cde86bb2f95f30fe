/*
 * Serves HTTP/1.1 over non-blocking sockets, with one small state machine per connection.
 * Readiness events reach onEvent, readFrom gathers bytes, advance and parseHead cut them into
 * requests, dispatch calls the handler, and answer formats the result for flush to send. Requests
 * selected as long run on worker threads, which hand results back through finished_ under mu_ and
 * a posted collectFinished. Callbacks find a connection by id, because many steps can end in
 * close, which frees the Conn. Listen must succeed before Serve, which then blocks until Stop.
 */
#include "http/event_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace http {
namespace {

// After answering with "Connection: close" the rest of what the client sent is
// read and dropped for a while, so that closing does not reset the connection
// before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kKeepAliveTimeoutSec = 5;
constexpr int kKeepAliveMax = 5;

// Folds ASCII letters alone and ignores the locale, so header names compare the same on every
// host.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts visible ASCII without the HTTP separators. It checks methods and header names, so a name
// with a blank before its colon is refused here.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

bool WantsClose(const Request& req) {
  auto [b, e] = req.headers.equal_range("Connection");
  for (auto it = b; it != e; ++it) {
    if (EqualFold(Trim(it->second), "close")) return true;
  }
  return false;
}

}  // namespace

// A name that is a prefix of another sorts first. Lookups through a string_view need no temporary
// string, as the comparator is transparent.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

bool Request::HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

// Values are joined in arrival order, so the two headers "Accept: a" and "Accept: b" give "a,b",
// as if the client had sent one list.
std::string Request::HeaderList(std::string_view name) const {
  std::string out;
  auto [b, e] = headers.equal_range(name);
  for (auto it = b; it != e; ++it) {
    if (!out.empty()) out += ',';
    out += it->second;
  }
  return out;
}

bool Request::HasParam(std::string_view key) const { return params.find(std::string(key)) != params.end(); }

std::string Request::Param(std::string_view key) const {
  // lower_bound finds the first of several equal keys, and equal keys keep insertion order:
  // "x=1&x=2" gives "1". With no such key it stops at a greater one or at the end, hence both
  // tests below.
  auto it = params.lower_bound(std::string(key));
  return it == params.end() || it->first != key ? std::string() : it->second;
}

// The old entries are erased before the new one is copied in, so neither argument may be a view
// into a header that this call replaces.
void Response::SetHeader(std::string_view name, std::string_view value) {
  auto [b, e] = headers.equal_range(name);
  headers.erase(b, e);
  headers.emplace(std::string(name), std::string(value));
}

void Response::SetContent(std::string b, std::string_view content_type) {
  body = std::move(b);
  SetHeader("Content-Type", content_type);
}

bool Cancellation::Cancelled() const {
  common::MutexLock lock(mu_);
  return cancelled_;
}

bool Cancellation::WaitFor(std::chrono::steady_clock::duration d) const {
  common::MutexLock lock(mu_);
  // The mutex is released during the wait, and the predicate is tested first, so an earlier Cancel
  // makes this return true at once. A timeout returns the flag as it is then.
  return cv_.WaitFor(mu_, d, [this]() REQUIRES(mu_) { return cancelled_; });
}

void Cancellation::Cancel() {
  {
    common::MutexLock lock(mu_);
    // Set under the mutex so that a waiter between its test and its sleep cannot miss the change.
    // Nothing sets it back.
    cancelled_ = true;
  }
  cv_.NotifyAll();
}

struct EventServer::Conn {
  // A request moves the connection from Head to Body, through Busy if it is long, then to Writing.
  // From there it returns to Head for the next request, or goes to Draining when the connection is
  // to end.
  enum class Phase { Head, Body, Busy, Writing, Draining };
  // Counts up and is not reused, unlike descriptors, so a late callback for a closed connection
  // cannot hit its successor.
  uint64_t id = 0;
  int fd = -1;
  Phase phase = Phase::Head;
  // Bytes received but not yet consumed. They may hold part of a request or several requests sent
  // back to back.
  std::string in;
  std::string out;
  // How much of out has been sent; out is cleared once this reaches its size.
  size_t out_off = 0;
  // Body length announced by the current head. It stays at the full length until the whole body is
  // buffered, then drops to 0.
  size_t body_left = 0;
  bool close_after = false;
  bool head_request = false;
  int served = 0;
  uint32_t interest = 0;  // 0: not registered (the client has finished sending)
  eventloop::EventLoop::Token token = 0;
  timer::TimePoint deadline;
  eventloop::EventLoop::TimerId timer = 0;  // fires at timer_at, then looks at deadline
  timer::TimePoint timer_at;
  Request req;
  // Set while a long request runs, and shared with its thread, which may outlive this connection.
  std::shared_ptr<Cancellation> cancel;
};

EventServer::EventServer(Handler handler, Options options) : handler_(std::move(handler)), options_(std::move(options)) {}

EventServer::~EventServer() {
  Stop();
  // Serve has returned by now (its owner joins it first), or never ran.
  if (loop_) loop_->Stop();
  // After a completed Serve the maps are empty and the listener is -1, so these steps do nothing.
  // They matter when Listen ran but Serve did not, or gave up before its loop existed.
  for (auto& [id, c] : conns_) ::close(c->fd);
  for (auto& [id, t] : workers_) {
    if (t.joinable()) t.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

int EventServer::Listen(const std::string& host, int port, int& err) {
  err = 0;
  // A colon marks an IPv6 literal. Host names are not resolved: "localhost" fails inet_pton and
  // ends as EINVAL.
  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  // Plain address reuse only: the listen must fail while another socket holds the port.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    int no = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (host != "::" && ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) err = EINVAL;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) err = EINVAL;
    len = sizeof(sockaddr_in);
  }
  // errno is read before the descriptor is closed below, as that call could overwrite it.
  if (err == 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4096) != 0)) err = errno;
  if (err != 0) {
    ::close(fd);
    return -1;
  }
  // With port 0 the kernel picks the port, so the bound one is read back from the socket.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // An earlier listener is replaced after the new one works; a failed call leaves it open.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  return bound;
}

bool EventServer::Running() const {
  common::MutexLock lock(mu_);
  return running_;
}

void EventServer::Stop() {
  common::MutexLock lock(mu_);
  // Touches the flag alone, not the loop or the connections, which is why any thread may call it.
  // The flag stays set, so a later Serve closes the listener and returns true without serving.
  stopped_ = true;
  stop_cv_.NotifyAll();
}

bool EventServer::Serve() {
  {
    common::MutexLock lock(mu_);
    if (stopped_) {
      if (listen_fd_ >= 0) ::close(listen_fd_);
      listen_fd_ = -1;
      return true;
    }
    if (listen_fd_ < 0) return false;
  }
  auto loop = eventloop::EventLoop::Create("http", options_.clock);
  if (!loop) return false;
  loop_ = std::move(*loop);
  {
    common::MutexLock lock(mu_);
    running_ = true;
  }
  // From here on the connections are the loop thread's.
  (void)loop_->Post([this] { listen(); });
  {
    common::MutexLock lock(mu_);
    stop_cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stopped_; });
  }
  // Once the loop has stopped, this thread takes over conns_ and workers_, which have no lock of
  // their own. Touching them earlier would race with the loop callbacks.
  loop_->Stop();

  // Long requests end first (they are told to), then every connection closes.
  for (auto& [id, c] : conns_) {
    // All cancellations go out before the first join, so the long requests wind down side by side
    // instead of one after another.
    if (c->cancel) c->cancel->Cancel();
  }
  for (auto& [id, t] : workers_) {
    if (t.joinable()) t.join();
  }
  // Destroying a thread that is still joinable ends the process, so the map is cleared after the
  // joins.
  workers_.clear();
  for (auto& [id, c] : conns_) ::close(c->fd);
  conns_.clear();
  ::close(listen_fd_);
  listen_fd_ = -1;
  {
    common::MutexLock lock(mu_);
    running_ = false;
  }
  return true;
}

void EventServer::listen() {
  // Runs on the loop thread, once at the start and again after each pause in accepting.
  auto token = loop_->Add(listen_fd_, EPOLLIN, [this](eventloop::EventLoop::Token, uint32_t) { accept(); });
  if (token) listen_token_ = *token;
}

void EventServer::accept() {
  // Takes connections until accept4 fails, normally because the queue is empty, so one event can
  // admit many clients.
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the pending connection stays queued; stop
        // polling the listener for a moment instead of spinning on it.
        loop_->Remove(listen_token_);
        listen_token_ = 0;
        (void)loop_->ScheduleAfter(kAcceptPause, [this] { listen(); });
      }
      return;
    }
    // A client over the limit is accepted and closed at once, so it learns of the refusal instead
    // of waiting in the queue.
    if (conns_.size() >= options_.max_connections) {
      ::close(fd);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Conn>();
    c->id = next_id_++;
    c->fd = fd;
    // The map takes the unique_ptr, but the Conn itself stays where it is, so this reference
    // survives both the move and later rehashing.
    Conn& ref = *c;
    conns_.emplace(c->id, std::move(c));
    expireAt(ref, loop_->Now() + options_.idle_timeout);
    interest(ref, EPOLLIN | EPOLLRDHUP);
    // A zero token means the loop refused the descriptor. No event would ever arrive for it, so it
    // is closed now.
    if (ref.token == 0) close(ref.id);
  }
}

void EventServer::onEvent(uint64_t id, uint32_t events) {
  auto it = conns_.find(id);
  // An event may have been queued for a connection that an earlier callback closed.
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  if (c.phase == Conn::Phase::Busy) {
    // Only a hang-up is watched while a long request runs: its answer is
    // no longer wanted.
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) close(id);
    return;
  }
  if ((events & EPOLLERR) != 0) {
    close(id);
    return;
  }
  if ((events & EPOLLOUT) != 0) {
    flush(c);
    // flush may have closed the connection and freed c, so the id is looked up before c is touched
    // again. If requests are already buffered in c.in, they must be handled here, since bytes
    // taken from the socket raise no further event.
    if (!conns_.contains(id)) return;
    // Requests that came in behind the one just answered.
    if (c.phase == Conn::Phase::Head && !c.in.empty()) advance(c);
    if (!conns_.contains(id)) return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0) readFrom(c);
}

void EventServer::readFrom(Conn& c) {
  const uint64_t id = c.id;
  char buf[16384];
  // With the default options this is 16384 + 65536 = 81920 bytes, room for one largest head and
  // one largest body.
  const size_t cap = options_.max_header_bytes + options_.max_body_bytes;
  // A client that keeps sending gets a turn, not the loop: epoll reports the
  // rest on the next round.
  for (int turn = 0; turn < 16; ++turn) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      // The answer has been sent and the connection is ending; input is read to empty the socket
      // and thrown away.
      if (c.phase == Conn::Phase::Draining) continue;
      // The first byte of a request swaps the idle limit for the limit on arriving whole. Later
      // bytes do not extend it, so a client trickling its request cannot hold the connection.
      if (c.in.empty() && c.phase == Conn::Phase::Head) expireAt(c, loop_->Now() + options_.io_timeout);
      c.in.append(buf, static_cast<size_t>(n));
      if (c.in.size() > cap) break;  // enough to decide on; the rest waits
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    // End of stream or a reset: what is buffered is still answered when it
    // is a whole request; otherwise the connection is done.
    if (c.phase == Conn::Phase::Draining || c.in.empty()) {
      close(id);
      return;
    }
    // No further request can come, so the connection ends after this answer. The registration goes
    // too, because the closed side would be reported again and again.
    c.close_after = true;
    interest(c, 0);
    if (c.phase == Conn::Phase::Writing) {
      watch(c);  // the answer under way may still be read
      return;
    }
    advance(c);
    // Still in Head or Body means the buffered bytes were an incomplete request, and the rest will
    // not come. The fresh lookup is needed because advance may have freed c.
    if (auto it = conns_.find(id); it != conns_.end() && (it->second->phase == Conn::Phase::Head ||
                                                          it->second->phase == Conn::Phase::Body)) {
      close(id);
    }
    return;
  }
  if (c.phase != Conn::Phase::Draining) advance(c);
}

void EventServer::advance(Conn& c) {
  const uint64_t id = c.id;
  // Goes round once per buffered request, so several sent together are answered in order. It stops
  // when input runs short, a long request starts, or an answer cannot be sent in full.
  for (;;) {
    if (!conns_.contains(id)) return;
    if (c.phase == Conn::Phase::Head) {
      size_t end = c.in.find("\r\n\r\n");
      size_t line_end = c.in.find("\r\n");
      // Without a line end, everything buffered counts as the request line. An endless one is thus
      // refused past 8192 + 32 = 8224 bytes by default, before the header limit of 16384 applies.
      size_t line = line_end == std::string::npos ? c.in.size() : line_end;
      // The request line holds method and version around the target.
      if (line > options_.max_target_bytes + 32) return fail(c, 414);
      if (end == std::string::npos) {
        if (c.in.size() > options_.max_header_bytes) return fail(c, 431);
        return;
      }
      // The blank line counts as well: with a limit of 16384 an end of 16380 just fits, and 16381
      // gives 431.
      if (end + 4 > options_.max_header_bytes) return fail(c, 431);
      if (!parseHead(c, end)) return;
      c.in.erase(0, end + 4);
      c.phase = Conn::Phase::Body;
    }
    if (c.phase == Conn::Phase::Body) {
      if (c.in.size() < c.body_left) return;
      c.req.body = c.in.substr(0, c.body_left);
      c.in.erase(0, c.body_left);
      c.body_left = 0;
      dispatch(c);
      if (!conns_.contains(id)) return;
      // Head here means the answer went out in full and the connection stays open. In Writing,
      // onEvent resumes once the rest is sent; in Busy, collectFinished brings the answer.
      if (c.phase != Conn::Phase::Head) return;
      continue;
    }
    return;
  }
}

bool EventServer::parseHead(Conn& c, size_t head_end) {
  // Excludes the closing blank line, so the last header line has no line end of its own. The views
  // point into c.in, and fail may clear that or free c, so each fail is followed directly by
  // return false.
  std::string_view head(c.in.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  c.req = Request();
  size_t sp1 = line.find(' ');
  // Exactly two blanks are allowed. In "GET / HTTP/1.1" they sit at 3 and 5, so the target is the
  // one character at 4; a doubled blank gives 400.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    fail(c, 400);
    return false;
  }
  c.req.method = std::string(line.substr(0, sp1));
  c.req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  c.req.version = std::string(line.substr(sp2 + 1));
  if (!IsToken(c.req.method) || c.req.target.empty()) {
    fail(c, 400);
    return false;
  }
  // The exact limit on the target; the test in advance was a coarse one on the whole line.
  if (c.req.target.size() > options_.max_target_bytes) {
    fail(c, 414);
    return false;
  }
  if (c.req.version != "HTTP/1.1" && c.req.version != "HTTP/1.0") {
    fail(c, c.req.version.starts_with("HTTP/") ? 505 : 400);
    return false;
  }
  for (char ch : c.req.target) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7F) {
      fail(c, 400);
      return false;
    }
  }

  // A request without headers has no line end inside head, so parsing starts at its end and the
  // loop is skipped.
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view h = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = h.find(':');
    // No folded continuation lines, no blank before the colon, no control bytes.
    if (colon == std::string_view::npos || !IsToken(h.substr(0, colon)) ||
        h.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
      fail(c, 400);
      return false;
    }
    c.req.headers.emplace(std::string(h.substr(0, colon)), std::string(Trim(h.substr(colon + 1))));
  }

  // Content-Length must be one plain decimal number, the same in every copy.
  c.body_left = 0;
  bool has_length = false;
  auto [b, e] = c.req.headers.equal_range("Content-Length");
  for (auto it = b; it != e; ++it) {
    const std::string& v = it->second;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops at the first character that is no digit and reports overflow, so "5x", "5,
    // 5" and a number beyond 64 bits all give 400. Two headers with 5 pass; 5 and 6 do not.
    bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!digits || ec != std::errc() || p != v.data() + v.size() || (has_length && n != c.body_left)) {
      fail(c, 400);
      return false;
    }
    has_length = true;
    c.body_left = n;
  }
  if (c.req.HasHeader("Transfer-Encoding")) {
    // Nothing here takes a streamed body; refusing it keeps the framing simple
    // and unambiguous.
    fail(c, has_length ? 400 : 411);
    return false;
  }
  // Decided on the announced length, before the body is waited for.
  if (c.body_left > options_.max_body_bytes) {
    fail(c, 413);
    return false;
  }

  // The fragment is cut first, then the query is split off before decoding, so an encoded "?"
  // stays in the path. "/a%20b?x=1+2#f" gives the path "/a b" and x as "1 2".
  std::string target = c.req.target;
  if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  size_t q = target.find('?');
  c.req.path = httplib::detail::decode_url(target.substr(0, q), false);
  if (q != std::string::npos) {
    httplib::Params params;
    httplib::detail::parse_query_text(target.substr(q + 1), params);
    for (auto& [k, v] : params) c.req.params.emplace(k, v);
  }
  c.head_request = c.req.method == "HEAD";
  if (WantsClose(c.req) || c.req.version == "HTTP/1.0") c.close_after = true;
  return true;
}

void EventServer::dispatch(Conn& c) {
  if (options_.runs_long && options_.runs_long(c.req)) {
    size_t busy = 0;
    // Counts threads not yet joined, including those whose client has left, so the limit holds for
    // real load. With the default of 4, a fifth long request gets 503.
    for (auto& [id, t] : workers_) busy += t.joinable() ? 1 : 0;
    if (busy >= options_.max_long_requests) {
      Response res;
      res.status = 503;
      return answer(c, std::move(res), c.close_after);
    }
    c.phase = Conn::Phase::Busy;
    c.cancel = std::make_shared<Cancellation>();
    if (c.interest != 0) interest(c, EPOLLRDHUP);  // 0: the client has finished sending and waits for the answer
    // The thread works on its own copy of the request and a shared Cancellation, since the Conn
    // may be freed while it runs. It reaches the connection again by id, on the loop thread.
    workers_.emplace(c.id, std::thread([this, id = c.id, req = c.req, cancel = c.cancel] {
                       Response res;
                       try {
                         handler_(req, res, *cancel);
                       } catch (...) {
                         // Drops whatever the handler had filled in before it threw.
                         res = Response();
                         res.status = 500;
                       }
                       {
                         common::MutexLock lock(mu_);
                         finished_.push_back(Finished{id, std::move(res)});
                       }
                       // A stopped loop drops it: Serve joins this thread and closes the connection.
                       (void)loop_->Post([this] { collectFinished(); });
                     }));
    return;
  }
  Response res;
  // Requests on the loop thread cannot be cancelled, because the loop sees no hang-up until the
  // handler returns.
  Cancellation never;
  try {
    handler_(c.req, res, never);
  } catch (...) {
    res = Response();
    res.status = 500;
  }
  answer(c, std::move(res), c.close_after);
}

void EventServer::collectFinished() {
  std::vector<Finished> done;
  {
    common::MutexLock lock(mu_);
    // Takes the whole queue in one go and frees the lock before answering. A later posted call may
    // then find the queue empty, which is harmless.
    done.swap(finished_);
  }
  for (Finished& f : done) {
    if (auto w = workers_.find(f.id); w != workers_.end()) {
      // The wait is short, since the thread has already queued its answer. It is joined even if
      // its client has gone, which also frees its place under the limit.
      w->second.join();
      workers_.erase(w);
    }
    auto it = conns_.find(f.id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    c.cancel.reset();
    answer(c, std::move(f.res), c.close_after);
  }
}

// The answer as the earlier framework wrote it: sorted headers, a Keep-Alive
// or Connection header, a Content-Length always.
void EventServer::answer(Conn& c, Response res, bool close) {
  // The connection is kept for four answers and closed with the fifth, whatever the client asked
  // for.
  ++c.served;
  if (c.served >= kKeepAliveMax) close = true;
  c.close_after = close;
  if (close) {
    res.SetHeader("Connection", "close");
  } else {
    res.SetHeader("Keep-Alive", fmt::format("timeout={}, max={}", kKeepAliveTimeoutSec, kKeepAliveMax));
  }
  if (!res.headers.contains("Content-Type") && !res.body.empty()) res.SetHeader("Content-Type", "text/plain");
  // For HEAD this is the length of the body that is left out further down.
  if (!res.headers.contains("Content-Length")) res.SetHeader("Content-Length", fmt::to_string(res.body.size()));
  if (c.head_request && !res.headers.contains("Accept-Ranges")) res.SetHeader("Accept-Ranges", "bytes");
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, Reason(res.status));
  for (const auto& [k, v] : res.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  if (!c.head_request) out += res.body;
  c.out += out;
  c.phase = Conn::Phase::Writing;
  // One limit for the client to take the whole answer; partial sends do not extend it.
  expireAt(c, loop_->Now() + options_.io_timeout);
  c.req = Request();
  flush(c);
}

void EventServer::fail(Conn& c, int status) {
  Response res;
  res.status = status;
  // May still hold the value of the previous request on this connection, since parseHead sets it
  // at its very end. The connection always closes after a failure, because the start of a next
  // request is no longer certain.
  c.head_request = false;
  answer(c, std::move(res), true);
}

void EventServer::flush(Conn& c) {
  const uint64_t id = c.id;
  while (c.out_off < c.out.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the client has reset would raise SIGPIPE and
    // by default end the process.
    ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(c);
      return;
    }
    close(id);
    return;
  }
  c.out.clear();
  c.out_off = 0;
  if (c.close_after) {
    ::shutdown(c.fd, SHUT_WR);
    // Sending is shut down, so the client sees the end of the answer while its remaining input is
    // still read and dropped. Requests buffered behind this one are discarded.
    c.phase = Conn::Phase::Draining;
    c.in.clear();
    expireAt(c, loop_->Now() + kLinger);
    if (c.interest == 0) {  // the client has already closed its side
      close(id);
      return;
    }
    watch(c);
    return;
  }
  c.phase = Conn::Phase::Head;
  // Bytes already buffered belong to the next request, so the limit for a request in progress
  // applies instead of the idle one.
  expireAt(c, loop_->Now() + (c.in.empty() ? options_.idle_timeout : options_.io_timeout));
  watch(c);
}

void EventServer::watch(Conn& c) {
  if (c.interest == 0) {
    // The client closed its sending side but may still read.
    if (c.out_off < c.out.size()) interest(c, EPOLLOUT);
    return;
  }
  // Input is not asked for while output is pending, so a client that sends many requests without
  // reading answers is held back by its own socket.
  interest(c, EPOLLRDHUP | (c.out_off < c.out.size() ? EPOLLOUT : EPOLLIN));
}

void EventServer::interest(Conn& c, uint32_t events) {
  if (events == c.interest) return;
  c.interest = events;
  // epoll reports errors and hang-ups even for an empty mask, so silence needs the registration
  // removed. A later call with events adds it again.
  if (events == 0) {
    loop_->Remove(c.token);
    c.token = 0;
    return;
  }
  if (c.token != 0) {
    (void)loop_->Modify(c.token, events);
    return;
  }
  auto token = loop_->Add(c.fd, events, [this, id = c.id](eventloop::EventLoop::Token, uint32_t ev) { onEvent(id, ev); });
  c.token = token ? *token : 0;
}

void EventServer::close(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  // Tells a long request that nobody waits for its answer. The registration and the timer go
  // before the descriptor, whose number the kernel may hand to the next connection.
  if (c.cancel) c.cancel->Cancel();
  // A long request still running answers into nothing; its thread is joined
  // when it reports back.
  if (c.token != 0) loop_->Remove(c.token);
  if (c.timer != 0) (void)loop_->Cancel(c.timer);
  ::close(c.fd);
  // Frees the Conn; callers that go on afterwards must check the id first.
  conns_.erase(it);
}

void EventServer::expireAt(Conn& c, timer::TimePoint deadline) {
  c.deadline = deadline;
  // A deadline that only moves later leaves the timer as it is: when it
  // fires it sets itself to the deadline of then.
  if (c.timer != 0 && c.timer_at <= deadline) return;
  // Reached when the deadline moves earlier, such as from 5 s to the 1 s linger, or when no timer
  // is pending.
  if (c.timer != 0) (void)loop_->Cancel(c.timer);
  c.timer_at = deadline;
  c.timer = loop_->ScheduleAt(deadline, [this, id = c.id] { expired(id); });
}

void EventServer::expired(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  // This timer is spent. If it were left set, expireAt would take it for a pending one and
  // schedule nothing.
  c.timer = 0;
  // A long request has no limit; its answer sets the next deadline.
  if (c.phase == Conn::Phase::Busy) return;
  if (loop_->Now() >= c.deadline) {
    close(id);
    return;
  }
  // The deadline moved while the timer ran. Set for 5 s and moved to 6 s, it fires at 5 and is
  // scheduled once more for 6.
  expireAt(c, c.deadline);
}

}  // namespace http
