// fake-platform: the stand-in API gateway and media controller for demos and
// whole-process tests. Prints "listening on <address>" once serving (and, with
// --page, "conference page on <base URL>" before it), then one JSON line per
// received call, and ends on SIGINT or SIGTERM.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/conference_page.h"
#include "platform/fake_platform.h"

namespace {

constexpr const char* kUsage = R"(usage: fake-platform [options]
  --listen HOST:PORT          address to serve (default 127.0.0.1:0, a free port)
  --slug EVENT=SLUG           GetEventByID answers SLUG for EVENT (repeatable)
  --default-slug SLUG         slug of other events (default: the event ID)
  --no-event EVENT            GetEventByID answers EVENT without an event (repeatable)
  --access-token TOKEN        GetTechUser's AccessToken
  --refresh-token TOKEN       GetTechUser's RefreshToken
  --fail METHOD=CODE[:TEXT]   METHOD answers the status CODE (name or number) (repeatable)
  --delay METHOD=DURATION     METHOD answers after DURATION (e.g. 500ms, 2s) (repeatable)
  --tls-cert FILE --tls-key FILE [--tls-client-ca FILE]
                              serve TLS; with a client CA, require client certificates
  --page HOST:PORT            also serve the conference page over HTTP (port 0: a free port);
                              the page of an event is <base URL><slug>
  --page-cookie NAME          the refresh-token cookie the page looks for (default vc-refresh-token)
  --page-busy                 the page shows a video tile that changes everywhere in every frame
  --page-status CODE          every page answers the HTTP status CODE with a short error page
METHOD is GetEventByID, GetTechUser, RemoveOutputSipTranslator or a full method path.
)";

// Exits with status 2, whereas a failed start gives 1. It never returns, so MethodPath and
// ParseDuration can end on a call to it without a return value. It is used only while options are
// checked, before a server is started.
[[noreturn]] void UsageError(std::string_view msg) {
  std::cerr << "fake-platform: " << msg << "\n" << kUsage;
  std::exit(2);
}

// Maps a short name to the full path that NewCall records and Receive looks up. Both spellings
// give the same key, so --fail with the short name and --delay with the path change the same
// reply.
std::string MethodPath(std::string_view m) {
  if (m == "GetEventByID") return std::string(platform::kGetEventByID);
  if (m == "GetTechUser") return std::string(platform::kGetTechUser);
  if (m == "RemoveOutputSipTranslator") return std::string(platform::kRemoveOutputSipTranslator);
  if (m == platform::kGetEventByID || m == platform::kGetTechUser || m == platform::kRemoveOutputSipTranslator) {
    return std::string(m);
  }
  UsageError(fmt::format("unknown method {}", m));
}

grpc::StatusCode ParseCode(std::string_view s) {
  // Names must match exactly, including case. The keys are views of string literals, which live as
  // long as the program.
  static const std::map<std::string_view, grpc::StatusCode> kCodes = {
      {"OK", grpc::StatusCode::OK},
      {"Canceled", grpc::StatusCode::CANCELLED},
      {"Unknown", grpc::StatusCode::UNKNOWN},
      {"InvalidArgument", grpc::StatusCode::INVALID_ARGUMENT},
      {"DeadlineExceeded", grpc::StatusCode::DEADLINE_EXCEEDED},
      {"NotFound", grpc::StatusCode::NOT_FOUND},
      {"AlreadyExists", grpc::StatusCode::ALREADY_EXISTS},
      {"PermissionDenied", grpc::StatusCode::PERMISSION_DENIED},
      {"ResourceExhausted", grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"FailedPrecondition", grpc::StatusCode::FAILED_PRECONDITION},
      {"Aborted", grpc::StatusCode::ABORTED},
      {"OutOfRange", grpc::StatusCode::OUT_OF_RANGE},
      {"Unimplemented", grpc::StatusCode::UNIMPLEMENTED},
      {"Internal", grpc::StatusCode::INTERNAL},
      {"Unavailable", grpc::StatusCode::UNAVAILABLE},
      {"DataLoss", grpc::StatusCode::DATA_LOSS},
      {"Unauthenticated", grpc::StatusCode::UNAUTHENTICATED}};
  if (auto it = kCodes.find(s); it != kCodes.end()) return it->second;
  int n = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // What isn't a known name must be a whole number from 0 to 16, the range of gRPC status codes:
  // 14 gives UNAVAILABLE, while 17, -1 and 14x end in a usage error.
  if (ec != std::errc() || p != s.data() + s.size() || n < 0 || n > 16) UsageError(fmt::format("unknown status code {}", s));
  return static_cast<grpc::StatusCode>(n);
}

std::chrono::milliseconds ParseDuration(std::string_view s) {
  long long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character that isn't part of the number, and the rest is the
  // unit: 500ms gives 500 and ms, 2s becomes 2000 ms, and a bare 250 counts as milliseconds. 1.5s
  // is refused, as its rest is .5s.
  const std::string_view unit(p, static_cast<size_t>(s.data() + s.size() - p));
  if (ec != std::errc() || n < 0) UsageError(fmt::format("bad duration {}", s));
  if (unit == "ms" || unit.empty()) return std::chrono::milliseconds(n);
  if (unit == "s") return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::minutes(n);
  UsageError(fmt::format("bad duration {}", s));
}

std::pair<std::string, std::string> SplitAt(std::string_view s, char sep, std::string_view flag) {
  // Only the first separator splits, so the second part may contain it again: a=b=c gives a and
  // b=c. Either part may be empty.
  const size_t i = s.find(sep);
  if (i == std::string_view::npos) UsageError(fmt::format("{} wants a value with '{}'", flag, sep));
  return {std::string(s.substr(0, i)), std::string(s.substr(i + 1))};
}

// Runs as the observer, on the threads that handle the calls. The line is built first and written
// in one piece under a lock, so lines of parallel calls don't mix, and the flush lets a reader on
// a pipe see it at once.
void PrintCall(const platform::ReceivedCall& c) {
  std::string line = "{\"method\":" + common::JsonQuoted(c.method);
  // Fields that a method's request doesn't have are left out rather than printed empty.
  if (c.method != platform::kGetTechUser) line += ",\"event_id\":" + common::JsonQuoted(c.event_id);
  if (c.method == platform::kRemoveOutputSipTranslator) line += ",\"output_id\":" + common::JsonQuoted(c.output_id);
  if (c.method == platform::kGetTechUser) {
    line += ",\"roles\":[";
    for (size_t i = 0; i < c.roles.size(); ++i) line += (i > 0 ? "," : "") + common::JsonQuoted(c.roles[i]);
    line += "],\"org_id\":" + common::JsonQuoted(c.org_id);
  }
  if (!c.client_common_name.empty()) line += ",\"client_cn\":" + common::JsonQuoted(c.client_common_name);
  line += ",\"peer\":" + common::JsonQuoted(c.peer) + "}\n";
  static std::mutex out_mu;
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  platform::Options options;
  platform::TlsFiles tls;
  std::vector<std::pair<std::string, std::string>> slugs;
  std::vector<std::string> missing;
  std::optional<std::string> default_slug, access, refresh;
  std::map<std::string, platform::Reply> replies;
  std::optional<platform::ConferencePage::Options> page_options;
  // The page settings are kept apart from page_options, because --page builds that object anew.
  // They are copied in after parsing, so the order of the flags doesn't matter.
  std::string page_cookie = "vc-refresh-token";
  bool page_busy = false;
  int page_status = 200;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--page-busy") {
      page_busy = true;
      continue;
    }
    std::string value;
    std::string_view flag = arg;
    // A value may follow an equals sign or be the next argument. Only the first sign splits here,
    // so --slug=ev1=main gives the flag --slug and the value ev1=main, which SplitAt then divides.
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      flag = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    } else {
      if (i + 1 >= argc) UsageError(fmt::format("{} wants a value", arg));
      value = argv[++i];
    }
    if (flag == "--listen") {
      options.listen = value;
    } else if (flag == "--slug") {
      slugs.push_back(SplitAt(value, '=', flag));
    } else if (flag == "--default-slug") {
      default_slug = value;
    } else if (flag == "--no-event") {
      missing.push_back(value);
    } else if (flag == "--access-token") {
      access = value;
    } else if (flag == "--refresh-token") {
      refresh = value;
    } else if (flag == "--fail") {
      auto [method, rest] = SplitAt(value, '=', flag);
      const size_t colon = rest.find(':');
      // Sets only code and message, as --delay sets only the delay, so both flags for one method
      // combine in one Reply in either order. "Unavailable:try later" gives the code UNAVAILABLE
      // and the message "try later"; further colons stay in the message.
      platform::Reply& r = replies[MethodPath(method)];
      r.code = ParseCode(std::string_view(rest).substr(0, colon));
      r.message = colon == std::string::npos ? "" : rest.substr(colon + 1);
    } else if (flag == "--delay") {
      auto [method, d] = SplitAt(value, '=', flag);
      replies[MethodPath(method)].delay = ParseDuration(d);
    } else if (flag == "--page") {
      page_options.emplace().listen = value;
    } else if (flag == "--page-cookie") {
      page_cookie = value;
    } else if (flag == "--page-status") {
      int code = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), code);
      if (ec != std::errc() || p != value.data() + value.size() || code < 100 || code > 599) {
        UsageError(fmt::format("--page-status {} is not an HTTP status", value));
      }
      page_status = code;
    } else if (flag == "--tls-cert") {
      tls.cert = value;
    } else if (flag == "--tls-key") {
      tls.key = value;
    } else if (flag == "--tls-client-ca") {
      tls.client_ca = value;
    } else {
      UsageError(fmt::format("unknown option {}", arg));
    }
  }
  if (!tls.cert.empty() || !tls.key.empty()) {
    if (tls.cert.empty() || tls.key.empty()) UsageError("--tls-cert and --tls-key go together");
    options.tls = tls;
  }

  // Stop signals are taken by sigwait below, on this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must come before the servers start, because new threads inherit the mask. A thread without it
  // could take the signal, whose default action ends the process without the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<platform::ConferencePage> page;
  if (page_options) {
    page_options->cookie_name = page_cookie;
    page_options->busy = page_busy;
    page_options->status = page_status;
    auto served = platform::ConferencePage::Start(*page_options);
    if (!served) {
      std::cerr << "fake-platform: " << served.error().Message() << "\n";
      return 1;
    }
    page = std::move(*served);
    std::printf("conference page on %s\n", page->BaseURL().c_str());
    std::fflush(stdout);
  }

  auto started = platform::FakePlatform::Start(options);
  if (!started) {
    std::cerr << "fake-platform: " << started.error().Message() << "\n";
    // Returning here also destroys page, whose destructor stops the HTTP server if it was started.
    return 1;
  }
  platform::FakePlatform& p = **started;
  // The settings are applied before the listening line is printed, so a client that waits for that
  // line gets the configured answers. Missing events come after the slugs, so --no-event wins when
  // both name the same event.
  for (auto& [event, slug] : slugs) p.SetSlug(event, slug);
  for (auto& event : missing) p.SetEventMissing(event);
  if (default_slug) p.SetDefaultSlug(*default_slug);
  // SetTokens replaces both tokens, so when only one was given the other gets a fixed text. With
  // neither flag the platform keeps its initial tokens.
  if (access || refresh) p.SetTokens(access.value_or("test-access-token"), refresh.value_or("test-refresh-token"));
  for (auto& [method, reply] : replies) p.SetReply(method, reply);
  p.SetObserver(PrintCall);

  std::printf("listening on %s\n", p.Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Waits for running handlers, so no PrintCall is still writing when main returns.
  p.Stop();
  if (page) page->Stop();
  return 0;
}
