#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace httplib {
class Server;
}

namespace platform {

// The stand-in conference page that a transcoder's browser opens: GET /<slug>
// answers an HTML page that shows the slug, a running clock and a moving ball,
// and whether the refresh-token cookie came with the request (never its
// value). Across its top it paints, in every frame, a row of 35 black/white
// blocks: white, black, the low 32 bits of the paint time (ms since the
// epoch, most significant first) and their parity (scripts/g2g_probe.py
// decodes it). Any other method answers 405. Serves on its own thread until Stop.
//
// With `busy`, a participant's video tile fills the page behind the text:
// coarse blocks whose colours change everywhere in every frame, more than an
// encoder can say within its bitrate (the worst case for keeping up).
class ConferencePage {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";           // port 0 picks a free port
    std::string cookie_name = "vc-refresh-token";  // the cookie the page looks for
    bool busy = false;                             // the changing video tile
    int status = 200;                              // any other: every page answers it with a short error page
  };

  static common::Result<std::unique_ptr<ConferencePage>> Start(const Options& options);
  ~ConferencePage();
  ConferencePage(const ConferencePage&) = delete;
  ConferencePage& operator=(const ConferencePage&) = delete;

  // "http://<host>:<port>/": the base URL; the page of an event is this followed by its slug.
  std::string BaseURL() const { return base_url_; }
  int Port() const { return port_; }
  // How many pages were served (error answers included).
  int64_t Served() const { return served_.load(); }
  // The HTTP status pages are answered with from now on (200: the page).
  void SetStatus(int status) { status_ = status; }

  // Stops serving and joins the serving thread; idempotent.
  void Stop();

 private:
  ConferencePage() = default;

  std::unique_ptr<httplib::Server> server_;
  std::thread serve_thread_;
  std::string base_url_;
  int port_ = 0;
  std::atomic<int64_t> served_{0};
  std::atomic<int> status_{200};
  std::atomic<bool> serve_done_{false};
};

// The page for `slug` (HTML-escaped inside); `cookie_seen` picks the sign-in
// line, `busy` adds the video tile.
std::string ConferencePageHtml(std::string_view slug, bool cookie_seen, bool busy = false);

}  // namespace platform
