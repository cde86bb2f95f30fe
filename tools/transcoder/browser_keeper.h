#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "display.h"

namespace reftranscoder {

// When the browser counts as failed, how often it may be restarted, and how
// a page that does not load is retried.
struct KeeperSettings {
  // A hang is noticed within hangTimeout + checkInterval; a busy page on a
  // host loaded beyond its cores answers in tens of ms, far below.
  std::chrono::milliseconds checkInterval{250};   // between two scripts run on the page
  std::chrono::milliseconds hangTimeout{1000};    // a page that runs no script for this long hangs
  int maxRestarts = 5;                            // restarts allowed within `restartWindow`
  std::chrono::seconds restartWindow{300};
  int pageLoadRetries = 3;                        // further attempts after a page that did not load
  std::chrono::milliseconds pageLoadBackoff{1000};  // before the first retry, doubled before each next
};

// Keeps the conference page on the display: a browser that exits, crashes
// or hangs is replaced by a new one showing the same page with the same
// cookie, while the display (and so the capture of it) stays. A new browser
// is started before the broken one ends, so that its last picture stays on
// the display until the new one has painted. A page whose renderer crashed
// is first opened again in the same browser (a restart all the same).
class BrowserKeeper {
 public:
  struct Hooks {
    std::function<void(const std::string&)> say;       // a console line
    std::function<void(const std::string&)> complain;  // a console line about a failure
    // The keeper gave up: the page did not load (`pageLoad`, the line
    // "Page load failed: ..." has been printed), or the browser failed
    // more often than allowed.
    std::function<void(bool pageLoad, const std::string& why)> gaveUp;
  };

  // Starts the browser and opens the page, retrying a page that does not
  // load; fails wrapping kErrPageLoad when it never did (the console line
  // is then the caller's). Does not watch yet.
  static common::Result<std::unique_ptr<BrowserKeeper>> Start(std::string program, const VirtualDisplay& display,
                                                              std::string dir, int width, int height,
                                                              PageSettings page, bool verbose, KeeperSettings settings,
                                                              Hooks hooks);
  // Stops watching (at once, also within a restart) and ends the browser.
  ~BrowserKeeper();
  BrowserKeeper(const BrowserKeeper&) = delete;
  BrowserKeeper& operator=(const BrowserKeeper&) = delete;

  // How long after navigation the first page had painted; nullopt when it
  // did not paint within the bounded wait.
  std::optional<std::chrono::milliseconds> PaintedAfter() const { return painted_after_; }
  // Starts watching the browser on a thread of the keeper's own.
  void Watch();

 private:
  BrowserKeeper() = default;
  common::Result<std::unique_ptr<Browser>> launch(std::optional<std::chrono::milliseconds>& paintedAfter);
  void run();
  // Replaces the browser; false when the keeper gave up or was stopped.
  bool heal(std::string reason);
  bool sleepFor(std::chrono::milliseconds d) const;  // false when cancelled

  std::string program_;
  const VirtualDisplay* display_ = nullptr;
  std::string dir_;
  int width_ = 0, height_ = 0;
  PageSettings page_;
  bool verbose_ = false;
  KeeperSettings settings_;
  Hooks hooks_;
  int cancel_fd_ = -1;  // an eventfd, readable once the keeper stops
  int starts_ = 0;      // browsers started, for their profile folders
  std::optional<std::chrono::milliseconds> painted_after_;
  std::deque<std::chrono::steady_clock::time_point> restarts_;  // within the window
  std::unique_ptr<Browser> browser_;  // the watching thread's once it runs
  std::thread thread_;
};

}  // namespace reftranscoder
