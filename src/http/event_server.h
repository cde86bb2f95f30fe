#pragma once

// A small HTTP/1.1 server on one event loop: every connection is a
// registration on the loop and its timeout a timer there, so idle or slow
// clients cost a descriptor and a buffer, never a thread. Requests are
// answered on the loop thread, except those the owner marks as long (a CPU
// profile), which get a thread of their own and learn when their client goes away.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "eventloop/event_loop.h"
#include "timer/clock.h"

namespace http {

struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string>;

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded, without query and fragment
  std::string version;
  Headers headers;
  Params params;  // the query, decoded ("+" is a blank)
  std::string body;

  bool HasHeader(std::string_view name) const;
  // All values of a header joined with commas; empty when absent.
  std::string HeaderList(std::string_view name) const;
  bool HasParam(std::string_view key) const;
  // The first value of a query parameter; empty when absent.
  std::string Param(std::string_view key) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces any header of that name.
  void SetHeader(std::string_view name, std::string_view value);
  void SetContent(std::string body, std::string_view content_type);
};

// Raised when the client of a long request goes away or the server stops.
class Cancellation {
 public:
  bool Cancelled() const;
  // Waits up to `d`; true when cancelled meanwhile.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  void Cancel();

 private:
  mutable common::Mutex mu_;
  mutable common::CondVar cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
};

// Answers one request. It must not throw: an escaping exception is answered
// 500 with an empty body.
using Handler = std::function<void(const Request&, Response&, const Cancellation&)>;

class EventServer {
 public:
  struct Options {
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout{5000};
    // How long a request may take to arrive whole once its first byte came,
    // and an answer to be taken by its client.
    std::chrono::milliseconds io_timeout{5000};
    size_t max_target_bytes = 8192;
    size_t max_header_bytes = 16384;
    size_t max_body_bytes = 64 * 1024;
    size_t max_connections = 16384;
    size_t max_long_requests = 4;
    // Requests it selects run on a thread of their own; the others on the loop.
    std::function<bool(const Request&)> runs_long;
    // What the timeouts follow.
    std::shared_ptr<timer::Clock> clock = timer::SteadyClock();
  };

  EventServer(Handler handler, Options options);
  ~EventServer();
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  // Binds and listens on host ("::" takes IPv4 too) and port (0: a free one).
  // Returns the bound port, or -1 with the errno value in `err`. Call before Serve.
  int Listen(const std::string& host, int port, int& err);

  // Serves on an event loop of its own until Stop; returns false when the
  // loop could not be set up. Long requests still running are cancelled and
  // joined before it returns.
  bool Serve();

  // Makes Serve return (or not start); idempotent, from any thread.
  void Stop();

  bool Running() const;

 private:
  struct Conn;
  struct Finished {
    uint64_t id;
    Response res;
  };

  void accept();
  void listen();
  void onEvent(uint64_t id, uint32_t events);
  void readFrom(Conn& c);
  void advance(Conn& c);
  bool parseHead(Conn& c, size_t head_end);
  void dispatch(Conn& c);
  void answer(Conn& c, Response res, bool close);
  void fail(Conn& c, int status);
  void flush(Conn& c);
  void watch(Conn& c);
  void interest(Conn& c, uint32_t events);
  void close(uint64_t id);
  // Moves the connection's deadline; its timer fires at the earliest one set.
  void expireAt(Conn& c, timer::TimePoint deadline);
  void expired(uint64_t id);
  void collectFinished();

  const Handler handler_;
  const Options options_;
  int listen_fd_ = -1;
  // Set by Serve before anything runs on it, then kept until destruction.
  std::unique_ptr<eventloop::EventLoop> loop_;

  // Loop thread only (and Serve's after the loop has stopped).
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  uint64_t next_id_ = 1;
  eventloop::EventLoop::Token listen_token_ = 0;  // 0 while accepting pauses
  std::unordered_map<uint64_t, std::thread> workers_;

  mutable common::Mutex mu_;
  common::CondVar stop_cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  std::vector<Finished> finished_ GUARDED_BY(mu_);  // answers of long requests
};

}  // namespace http
