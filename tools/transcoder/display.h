#pragma once

#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "process/supervisor.h"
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

// Chromium in kiosk mode on the display. The login cookie is set and the page
// opened through the DevTools pipe, so no secret is on any command line.
class Browser {
 public:
  static common::Result<std::unique_ptr<Browser>> Start(const std::string& program, const VirtualDisplay& display,
                                                        const std::string& dir, int width, int height,
                                                        const PageSettings& page, bool verbose,
                                                        std::shared_ptr<process::Supervisor> supervisor);
  ~Browser();
  const process::Child& Process() const { return *proc_; }
  // How long after navigation the page had painted, or nullopt when it did
  // not paint within the bounded wait (capture then starts anyway).
  std::optional<std::chrono::milliseconds> PaintedAfter() const { return painted_after_; }
  static constexpr int kPaintTimeoutSec = 10;

 private:
  Browser() = default;
  std::optional<std::chrono::milliseconds> painted_after_;
  std::shared_ptr<process::Child> proc_;
  int to_ = -1;    // DevTools commands
  int from_ = -1;  // DevTools answers and events, until the supervisor drains them
  std::shared_ptr<process::Supervisor> supervisor_;
  std::optional<process::Supervisor::Id> drain_;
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
