/*
 * Serves one HTML page over HTTP on a thread of its own. The page shows the slug from the request
 * path, whether the configured cookie came along, and a picture that changes in every animation
 * frame, with a stamp that encodes the paint time. Start parses the address, binds, and only then
 * launches the thread, so the base URL already holds the real port. The request handler uses the
 * ConferencePage object through a plain pointer, so Stop has to join the thread before the object
 * goes away.
 */
#include "platform/conference_page.h"

#include <httplib.h>

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace platform {
namespace {

// Looks at each input character once, so an ampersand written here is not escaped again: a&b
// becomes a&amp;b. Bytes of multi-byte UTF-8 characters reach the default case and are kept.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a Cookie header carries `name` with a non-empty value.
bool HasCookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view pair = Trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const size_t eq = pair.find('=');
    // The name must match in full and at least one character must follow the equals sign: for the
    // name tok, "a=1; tok=x" gives true, while "tok=" and "mytok=x" give false. An empty value
    // doesn't end the search, so a later pair can still match.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name && eq + 1 < pair.size()) return true;
  }
  return false;
}

// Two start marks, 32 time bits and one parity bit make 35. The script in kPage writes to fixed
// indexes up to 34, so a change here needs one there too.
constexpr int kStampBlocks = 35;

// Sizes in viewport units so that the page fills any display size.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{slug}</title>
<style>
html,body{{margin:0;height:100%;overflow:hidden;font-family:"DejaVu Sans",sans-serif;color:#fff;
  background:linear-gradient(135deg,#123a6b 0%,#1d6f8f 55%,#2d9b6f 100%)}}
#slug{{position:absolute;top:9vh;width:100%;text-align:center;font-size:9vh;font-weight:bold;
  text-shadow:0 0.6vh 1vh rgba(0,0,0,.5)}}
#sub{{position:absolute;top:21vh;width:100%;text-align:center;font-size:3.5vh;opacity:.85}}
#clock{{position:absolute;top:32vh;width:100%;text-align:center;font-size:14vh;font-family:"DejaVu Sans Mono",monospace}}
#lane{{position:absolute;left:5vw;right:5vw;top:62vh;height:14vh;border-radius:7vh;background:rgba(0,0,0,.25)}}
#ball{{position:absolute;left:0;top:1vh;width:12vh;height:12vh;border-radius:50%;
  background:radial-gradient(circle at 30% 30%,#fff6a0,#ff8a00 60%,#c2410c);
  animation:move 3s ease-in-out infinite alternate}}
@keyframes move{{from{{left:0}}to{{left:calc(100% - 12vh)}}}}
#bar{{position:absolute;left:0;bottom:0;height:3vh;background:#ffd24d;width:0}}
#foot{{position:absolute;bottom:5vh;width:100%;text-align:center;font-size:3vh;opacity:.85}}
#tile{{position:absolute;left:0;top:0;width:100%;height:100%;image-rendering:pixelated;display:none}}
#stamp{{position:absolute;left:0;top:0;width:100%;height:6vh;display:flex;background:#000}}
#stamp div{{flex:1;height:100%;background:#000}}
</style></head>
<body>
<canvas id="tile" width="40" height="22"></canvas>
<div id="slug">{slug}</div>
<div id="sub">conference page &middot; stand-in platform</div>
<div id="clock">--:--:--.-</div>
<div id="lane"><div id="ball"></div></div>
<div id="foot">{signin} &middot; frame <span id="frame">0</span></div>
<div id="bar"></div>
<div id="stamp"></div>
<script>
// The stamp: a row of {blocks} blocks across the top, white = 1, black = 0:
// white, black (where the row starts), the low 32 bits of the paint time in
// milliseconds since the epoch (most significant first), then the parity
// of those bits. Receivers decode it from every frame to measure how far
// the picture is behind the page.
const stamp = [];
for (let i = 0; i < {blocks}; i++) stamp.push(document.getElementById("stamp").appendChild(document.createElement("div")));
function paintStamp(ms) {{
  const v = ms % 4294967296;
  let ones = 0;
  for (let i = 0; i < 32; i++) {{
    const bit = Math.floor(v / 2 ** (31 - i)) % 2;
    ones += bit;
    stamp[2 + i].style.background = bit ? "#fff" : "#000";
  }}
  stamp[0].style.background = "#fff";
  stamp[1].style.background = "#000";
  stamp[34].style.background = ones % 2 ? "#fff" : "#000";
}}
// The video tile (shown only on a busy page): every block a new colour in
// every frame.
const busy = {busy};
const tile = document.getElementById("tile");
if (busy) tile.style.display = "block";
const tileCtx = tile.getContext("2d");
const tileImage = tileCtx.createImageData(tile.width, tile.height);
function paintTile() {{
  if (!busy) return;
  const px = tileImage.data;
  for (let i = 0; i < px.length; i += 4) {{
    px[i] = Math.random() * 256;
    px[i + 1] = Math.random() * 256;
    px[i + 2] = Math.random() * 256;
    px[i + 3] = 255;
  }}
  tileCtx.putImageData(tileImage, 0, 0);
}}
let frame = 0;
function tick() {{
  paintTile();
  const d = new Date();
  paintStamp(d.getTime());
  const p = (n, w) => String(n).padStart(w, "0");
  document.getElementById("clock").textContent =
      p(d.getHours(), 2) + ":" + p(d.getMinutes(), 2) + ":" + p(d.getSeconds(), 2) + "." +
      Math.floor(d.getMilliseconds() / 100);
  document.getElementById("frame").textContent = ++frame;
  document.getElementById("bar").style.width = (d.getMilliseconds() / 10) + "%";
  requestAnimationFrame(tick);
}}
requestAnimationFrame(tick);
</script>
</body></html>
)";

}  // namespace

std::string ConferencePageHtml(std::string_view slug, bool cookie_seen, bool busy) {
  // kPage is a fmt format string, so the literal braces of its CSS and script are doubled. The
  // slug can come straight from a request path and lands in the title and the body, hence the
  // escaping. Braces in a slug stay as they are, since fmt doesn't parse argument values.
  return fmt::format(kPage, fmt::arg("blocks", kStampBlocks), fmt::arg("slug", HtmlEscape(slug.empty() ? "(no event)" : slug)),
                     fmt::arg("signin", cookie_seen ? "refresh-token cookie received" : "no refresh-token cookie"),
                     fmt::arg("busy", busy ? "true" : "false"));
}

common::Result<std::unique_ptr<ConferencePage>> ConferencePage::Start(const Options& options) {
  // The last colon marks the port, because an IPv6 host has colons of its own: [::1]:8080 splits
  // into [::1] and 8080. The brackets are removed for the bind call and put back in base_url_.
  const size_t colon = options.listen.rfind(':');
  if (colon == std::string::npos) return common::Failf("page address {} has no port", options.listen);
  std::string host = options.listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = -1;
  const std::string_view port_text = std::string_view(options.listen).substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number from 0 to 65535. The comparison with end rejects 80x, where
  // from_chars stops after 80, and an empty port fails through ec.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return common::Failf("page address {} has no valid port", options.listen);
  }

  std::unique_ptr<ConferencePage> page(new ConferencePage());
  page->server_ = std::make_unique<httplib::Server>();
  page->status_ = options.status;
  // The handler and the thread keep this raw pointer. The object is on the heap, so its address
  // stays the same when the unique_ptr is returned.
  ConferencePage* self = page.get();
  const std::string cookie = options.cookie_name;
  const bool busy = options.busy;
  page->server_->Get(R"(/(.*))", [self, cookie, busy](const httplib::Request& req, httplib::Response& res) {
    std::string_view slug = req.path;
    if (!slug.empty() && slug.front() == '/') slug.remove_prefix(1);
    const bool seen = !cookie.empty() && HasCookie(req.get_header_value("Cookie"), cookie);
    res.set_header("Cache-Control", "no-store");
    // The status is read anew for each request, and a value other than 200 gives the short error
    // page. Both kinds of answer are counted in served_.
    if (const int status = self->status_.load(); status != 200) {
      res.status = status;
      res.set_content(fmt::format("<!DOCTYPE html><html><body><h1>{}</h1></body></html>", status),
                      "text/html; charset=utf-8");
    } else {
      res.set_content(ConferencePageHtml(slug, seen, busy), "text/html; charset=utf-8");
    }
    self->served_.fetch_add(1);
  });
  // Port 0 lets the system choose, and bind_to_any_port returns its choice. bind_to_port reports
  // only success or failure, so the requested port or -1 stands in for it.
  const int bound = port == 0 ? page->server_->bind_to_any_port(host) : (page->server_->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return common::Failf("page: can't listen on {}", options.listen);
  page->port_ = bound;
  const bool v6 = host.find(':') != std::string::npos;
  page->base_url_ = fmt::format("http://{}{}{}:{}/", v6 ? "[" : "", host, v6 ? "]" : "", bound);
  page->serve_thread_ = std::thread([self] {
    self->server_->listen_after_bind();
    // Set when the listener returns for whatever reason, so that the wait in Stop also ends if the
    // server never got to run.
    self->serve_done_ = true;
  });
  return page;
}

ConferencePage::~ConferencePage() { Stop(); }

void ConferencePage::Stop() {
  // There is no thread to join if Start failed before launching it or an earlier Stop has
  // finished, so the destructor may call this again.
  if (!serve_thread_.joinable()) return;
  // stop() before the listener runs would be lost: wait until it does.
  while (!server_->is_running() && !serve_done_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  server_->stop();
  serve_thread_.join();
}

}  // namespace platform
