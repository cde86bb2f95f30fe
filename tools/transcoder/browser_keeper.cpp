#include "browser_keeper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace reftranscoder {
namespace {

constexpr auto kMaxPageLoadBackoff = std::chrono::seconds(30);

int64_t MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

common::Result<std::unique_ptr<BrowserKeeper>> BrowserKeeper::Start(std::string program,
                                                                     const VirtualDisplay& display, std::string dir,
                                                                     int width, int height, PageSettings page,
                                                                     bool verbose, KeeperSettings settings,
                                                                     Hooks hooks) {
  std::unique_ptr<BrowserKeeper> k(new BrowserKeeper());
  k->program_ = std::move(program);
  k->display_ = &display;
  k->dir_ = std::move(dir);
  k->width_ = width;
  k->height_ = height;
  k->page_ = std::move(page);
  k->verbose_ = verbose;
  k->settings_ = settings;
  k->hooks_ = std::move(hooks);
  k->cancel_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (k->cancel_fd_ < 0) return common::Failf("eventfd: {}", std::strerror(errno));
  auto b = k->launch(k->painted_after_);
  if (!b) return std::unexpected(b.error());
  k->browser_ = std::move(*b);
  return k;
}

BrowserKeeper::~BrowserKeeper() {
  if (cancel_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(cancel_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  browser_.reset();
  if (cancel_fd_ >= 0) close(cancel_fd_);
}

void BrowserKeeper::Watch() {
  if (!thread_.joinable() && browser_) thread_ = std::thread([this] { run(); });
}

bool BrowserKeeper::sleepFor(std::chrono::milliseconds d) const {
  pollfd p{cancel_fd_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + d;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return false;
  }
}

common::Result<std::unique_ptr<Browser>> BrowserKeeper::launch(std::optional<std::chrono::milliseconds>& paintedAfter) {
  auto b = Browser::Start(program_, *display_, fmt::format("{}/browser-profile-{}", dir_, ++starts_), width_, height_,
                          verbose_, cancel_fd_);
  if (!b) return std::unexpected(b.error());
  auto backoff = settings_.pageLoadBackoff;
  for (int attempt = 1;; ++attempt) {
    auto opened = (*b)->Open(page_);
    if (opened) {
      paintedAfter = *opened;
      return b;
    }
    if (!opened.error().Is(kErrPageLoad) || attempt > settings_.pageLoadRetries) {
      return std::unexpected(opened.error());
    }
    hooks_.complain(fmt::format("the page did not load ({}), attempt {} of {}; again in {} ms",
                                opened.error().Message(), attempt, settings_.pageLoadRetries + 1, backoff.count()));
    if (!sleepFor(backoff)) return common::Fail(kErrCancelled);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxPageLoadBackoff);
  }
}

void BrowserKeeper::run() {
  auto nextCheck = std::chrono::steady_clock::now() + settings_.checkInterval;
  while (true) {
    std::vector<pollfd> fds;
    fds.push_back({cancel_fd_, POLLIN, 0});
    for (int fd : browser_->EventFds()) fds.push_back({fd, POLLIN, 0});
    const auto left = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - std::chrono::steady_clock::now()).count());
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return;
    if ((fds[0].revents & POLLIN) != 0) return;
    std::optional<std::string> failure = browser_->Failure();
    if (!failure && std::chrono::steady_clock::now() >= nextCheck) {
      if (auto r = browser_->Answers(settings_.hangTimeout); !r) {
        if (r.error().Is(kErrCancelled)) return;
        // An exit or a crash says more than the unanswered script.
        failure = browser_->Failure().value_or(r.error().Message());
      } else {
        // What came while the script ran (a crash ends that wait early)
        // has been read already: the descriptors would not tell it again.
        failure = browser_->Failure();
      }
      nextCheck = std::chrono::steady_clock::now() + settings_.checkInterval;
    }
    if (failure) {
      if (!heal(std::move(*failure))) return;
      nextCheck = std::chrono::steady_clock::now() + settings_.checkInterval;
    }
  }
}

bool BrowserKeeper::heal(std::string reason) {
  const auto noticed = std::chrono::steady_clock::now();
  bool reload = browser_->PageCrashed();
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    while (!restarts_.empty() && now - restarts_.front() > settings_.restartWindow) restarts_.pop_front();
    if (static_cast<int>(restarts_.size()) >= settings_.maxRestarts) {
      const std::string why = fmt::format("the browser was restarted {} times within {} s and failed again: {}",
                                          restarts_.size(), settings_.restartWindow.count(), reason);
      hooks_.complain(why);
      hooks_.gaveUp(false, why);
      return false;
    }
    restarts_.push_back(now);
    // A crashed renderer leaves the browser running: opening the page in it
    // again spares the start of a new one. Only once per failure; a page
    // that does not come back so gets a new browser.
    if (reload) {
      reload = false;
      auto opened = browser_->Open(page_);
      if (!opened && opened.error().Is(kErrCancelled)) return false;
      if (opened && *opened) {
        hooks_.say(fmt::format("browser restarted: {} (restart {} within {} s; page shown again after {} ms, "
                               "in the same browser)",
                               reason, restarts_.size(), settings_.restartWindow.count(), MsSince(noticed)));
        return true;
      }
      hooks_.complain(fmt::format("the page did not come back in the same browser ({}); starting a new one",
                                  opened ? std::string("no paint") : opened.error().Message()));
    }
    std::optional<std::chrono::milliseconds> painted;
    auto next = launch(painted);
    if (!next) {
      if (next.error().Is(kErrCancelled)) return false;
      if (next.error().Is(kErrPageLoad)) {
        const std::string why = fmt::format("Page load failed: {} (attempts: {})", next.error().Message(),
                                            settings_.pageLoadRetries + 1);
        hooks_.say(why);
        hooks_.gaveUp(true, why);
        return false;
      }
      hooks_.complain(fmt::format("browser restart failed: {}", next.error().Message()));
      reason = fmt::format("{}; then its restart failed: {}", reason, next.error().Message());
      continue;
    }
    // The broken browser's last picture stayed on the display until now.
    auto broken = std::exchange(browser_, std::move(*next));
    hooks_.say(fmt::format("browser restarted: {} (restart {} within {} s; page shown again after {} ms{})", reason,
                           restarts_.size(), settings_.restartWindow.count(), MsSince(noticed),
                           painted ? "" : ", without a paint"));
    broken.reset();
    return true;
  }
}

}  // namespace reftranscoder
