#include "process/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace process {

struct Supervisor::Watch {
  enum class Kind { Exit, Stream } kind;
  Id id = 0;
  int fd = -1;  // the pidfd (owned by child) or the stream (owned by stream)
  std::shared_ptr<Child> child;
  std::function<void(int)> onExit;
  UniqueFd stream;
  std::vector<char> buffer;
  std::function<bool(std::string_view)> onData;
  std::function<void(const std::string&)> onEnd;
  bool ended = false;                      // touched by the loop thread only
  // Under Supervisor::mu_ (another object's mutex, which the analysis cannot name here).
  eventloop::EventLoop::Token token = 0;
};

common::Result<std::shared_ptr<Supervisor>> Supervisor::New(std::shared_ptr<timer::Clock> clock) {
  auto loop = eventloop::EventLoop::Create("supervisor", std::move(clock));
  if (!loop) return std::unexpected(loop.error());
  return std::make_shared<Supervisor>(Private{}, std::move(*loop));
}

Supervisor::Supervisor(Private, std::unique_ptr<eventloop::EventLoop> loop) : loop_(std::move(loop)) {}

Supervisor::~Supervisor() { Stop(); }

// A watch added after Stop gets an id but is never served.
Supervisor::Id Supervisor::addWatch(std::shared_ptr<Watch> w) {
  Id id;
  {
    common::MutexLock lock(mu_);
    id = ++lastId_;
    if (stopping_) return id;
    w->id = id;
    watches_.emplace(id, w);
  }
  // The registration holds the watch; the loop frees it after Remove.
  auto token = loop_->Add(w->fd, EPOLLIN, [this, w](eventloop::EventLoop::Token self, uint32_t) { handle(w, self); });
  common::MutexLock lock(mu_);
  if (!token) {
    watches_.erase(id);
    return id;
  }
  w->token = *token;
  return id;
}

Supervisor::Id Supervisor::WatchExit(std::shared_ptr<Child> child, std::function<void(int)> onExit) {
  auto w = std::make_shared<Watch>();
  w->kind = Watch::Kind::Exit;
  w->fd = child->PidFd();
  w->child = std::move(child);
  w->onExit = std::move(onExit);
  return addWatch(std::move(w));
}

Supervisor::Id Supervisor::WatchStream(UniqueFd fd, size_t bufferSize, std::function<bool(std::string_view)> onData,
                                       std::function<void(const std::string&)> onEnd) {
  // Reads must never block the loop.
  fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  auto w = std::make_shared<Watch>();
  w->kind = Watch::Kind::Stream;
  w->fd = fd.Get();
  w->stream = std::move(fd);
  w->buffer.resize(bufferSize);
  w->onData = std::move(onData);
  w->onEnd = std::move(onEnd);
  return addWatch(std::move(w));
}

void Supervisor::CloseStream(Id stream, std::string reason) {
  (void)loop_->Post([this, stream, reason = std::move(reason)] {
    std::shared_ptr<Watch> w;
    eventloop::EventLoop::Token token;
    {
      common::MutexLock lock(mu_);
      auto it = watches_.find(stream);
      if (it == watches_.end() || it->second->kind != Watch::Kind::Stream) return;
      w = it->second;
      token = w->token;
    }
    // Lines already written are still logged before the end.
    handle(w, token);
    if (!w->ended) endStream(w, token, reason);
  });
}

Supervisor::Id Supervisor::After(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  return loop_->ScheduleAfter(delay, std::move(fn));
}

void Supervisor::Cancel(Id timer) { (void)loop_->Cancel(timer); }

bool Supervisor::Post(std::function<void()> fn) { return loop_->Post(std::move(fn)); }

void Supervisor::Stop() {
  std::call_once(stopOnce_, [this] {
    {
      common::MutexLock lock(mu_);
      stopping_ = true;
    }
    // Joins the loop (from its own thread only asks it to end): the
    // registrations, timers and posted work go with it.
    loop_->Stop();
    std::map<Id, std::shared_ptr<Watch>> watches;
    {
      common::MutexLock lock(mu_);
      watches.swap(watches_);
    }
    for (auto& [id, w] : watches) {
      // A watched group leader is a command run for a task that ends here
      // (a retried kill, say): it must not outlive its owner.
      if (w->kind == Watch::Kind::Exit && w->child->GroupLeader() && w->child->SignalGroup(SIGKILL)) {
        (void)w->child->Wait(std::chrono::seconds(5));
      }
    }
    // Dropped here, outside the lock: their captures may own anything.
  });
}

size_t Supervisor::Watched() const {
  common::MutexLock lock(mu_);
  return watches_.size();
}

void Supervisor::forget(Id id) {
  common::MutexLock lock(mu_);
  watches_.erase(id);
}

void Supervisor::endStream(const std::shared_ptr<Watch>& w, eventloop::EventLoop::Token self,
                           const std::string& reason) {
  w->ended = true;
  loop_->Remove(self);  // before the close: the number may be reused at once
  w->stream.Reset();
  auto onEnd = std::move(w->onEnd);
  w->onData = nullptr;
  if (onEnd) onEnd(reason);
  forget(w->id);
}

void Supervisor::handle(const std::shared_ptr<Watch>& w, eventloop::EventLoop::Token self) {
  if (w->kind == Watch::Kind::Exit) {
    const auto status = w->child->TryReap();
    if (!status) return;
    loop_->Remove(self);
    forget(w->id);
    if (w->onExit) w->onExit(*status);
    return;
  }
  if (w->ended) return;
  // One read per wake-up and stream keeps a flooding stream from starving the others.
  const ssize_t n = ::read(w->fd, w->buffer.data(), w->buffer.size());
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  std::string reason;
  if (n == 0) {
    reason = "EOF";
  } else if (n < 0) {
    reason = std::strerror(errno);
  } else if (w->onData && w->onData(std::string_view(w->buffer.data(), static_cast<size_t>(n)))) {
    return;
  } else {
    reason = "<nil>";
  }
  endStream(w, self, reason);
}

}  // namespace process
