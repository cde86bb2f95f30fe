#pragma once

#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "process/process.h"
#include "subprocess.h"

namespace reftranscoder {

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  static common::Result<std::unique_ptr<TempDir>> Create();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A virtual X display on a free display number, reachable only with its own
// authorization cookie. With a refresh rate it is Xorg's dummy driver at that
// rate, when Xorg and the driver are installed and start; otherwise Xvfb.
class VirtualDisplay {
 public:
  static common::Result<std::unique_ptr<VirtualDisplay>> Start(const std::string& dir, int width, int height,
                                                               int refreshHz, bool verbose);
  ~VirtualDisplay();
  const std::string& Name() const { return name_; }            // ":N"
  const std::string& AuthFile() const { return auth_file_; }   // for XAUTHORITY
  const process::Child& Process() const { return *server_; }
  // The rate the display reports; 0 for Xvfb (the browser paints at 60 Hz).
  int RefreshHz() const { return refresh_hz_; }
  // Why the display does not run at the refresh rate asked for; empty otherwise.
  const std::string& Note() const { return note_; }

 private:
  VirtualDisplay() = default;
  common::Result<void> StartServer(std::vector<std::string> argv, bool verbose);
  std::string name_;
  int refresh_hz_ = 0;
  std::string note_;
  std::string auth_file_;
  std::shared_ptr<process::Child> server_;
};

// What the browser shows and how it logs in.
struct PageSettings {
  std::string url;           // BASE_URL followed by the slug
  std::string cookieName;    // COOKIE_NAME
  std::string cookieDomain;  // COOKIE_DOMAIN
  std::string refreshToken;  // FRONT_REFRESH_TOKEN (secret)
};

// The page did not load: a navigation error, or an HTTP error status for its
// document. What wraps it names the cause.
inline const common::Error kErrPageLoad{"page load failed"};
// A wait given up because its cancel descriptor became readable.
inline const common::Error kErrCancelled{"cancelled"};

class DevToolsPipe;

// Chromium in kiosk mode on the display, attached to its one page over the
// DevTools pipe. The login cookie is set and the page opened through the
// pipe, so no secret is on any command line. Used from one thread at a time.
// Every wait of it gives up (kErrCancelled) once `cancelFd` is readable; -1
// for none.
class Browser {
 public:
  // Starts the browser on an empty page with a new profile in `profileDir`.
  static common::Result<std::unique_ptr<Browser>> Start(const std::string& program, const VirtualDisplay& display,
                                                        const std::string& profileDir, int width, int height,
                                                        bool verbose, int cancelFd);
  // Ends the browser and every process it started, at once.
  ~Browser();

  // Sets the login cookie, opens the page (again, after a crash of it) and
  // waits (bounded) until it has painted, so that capture never sends the
  // browser's blank window. What was reported before is dropped. Returns
  // how long the paint took, or nullopt when it did not come in time; fails
  // wrapping kErrPageLoad when the page's document did not load.
  common::Result<std::optional<std::chrono::milliseconds>> Open(const PageSettings& page);
  // Why the browser no longer shows the page, from what it has reported so
  // far (its exit, a closed pipe, a crashed or detached page); never blocks.
  // nullopt while nothing is wrong.
  std::optional<std::string> Failure();
  // Whether the page runs a script within `timeout`: a hung renderer does
  // not, a page that shows a still picture does. Succeeds early when an
  // event came that Failure() is to judge.
  common::Result<void> Answers(std::chrono::milliseconds timeout);
  // Whether the last Failure() was a crash of the page alone (its renderer),
  // with the browser still running: opening the page again in it heals that.
  bool PageCrashed() const { return crashed_; }
  // Readable when the browser has something to report or has ended.
  std::vector<int> EventFds() const;
  static constexpr int kPaintTimeoutSec = 10;

 private:
  Browser() = default;
  std::string profile_dir_;
  std::shared_ptr<process::Child> proc_;
  std::unique_ptr<DevToolsPipe> devtools_;
  std::string target_id_;
  std::string session_;
  bool crashed_ = false;
  process::UniqueFd to_;    // DevTools commands
  process::UniqueFd from_;  // DevTools answers and events
};

// A moving test picture drawn on the display (in this process).
class TestPicture {
 public:
  static common::Result<std::unique_ptr<TestPicture>> Start(int width, int height);
  ~TestPicture();

 private:
  TestPicture() = default;
  GstElement* pipeline_ = nullptr;
};

}  // namespace reftranscoder
