// siptranslatorctl: command-line client of the control service
// "siptranslator.Siptranslator" (and of "siptranslator.admin.Admin" and
// "grpc.health.v1.Health") for operators and tests.

#include <signal.h>
#include <time.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "common/grpc_status.h"
#include "admin/admin.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "siptranslator/siptranslator.grpc.pb.h"

namespace {

constexpr const char* kUsage = R"(usage: siptranslatorctl [--addr HOST:PORT] [--timeout DURATION]
           [--tls-ca FILE] [--tls-cert FILE --tls-key FILE] [--tls-server-name NAME]
           [--token-file FILE] COMMAND [flags]

  --addr HOST:PORT     control service (default 127.0.0.1:$GRPC_PORT when GRPC_PORT is set)
  --timeout DURATION   deadline of each call, e.g. 5s or 500ms (default 5s)
  --tls-ca FILE        speak TLS; FILE: PEM authorities the service's certificate
                       must chain to (without it: the system's)
  --tls-cert FILE      speak TLS with this PEM client certificate (the service's
  --tls-key FILE       GRPC_TLS_CLIENT_CA must have issued it) and its key
  --tls-server-name N  the name the service's certificate must carry (default:
                       the host of --addr)
  --token-file FILE    the admin token (ADMIN_TOKEN of the service) for drain and
                       list, read from FILE; without it from $ADMIN_TOKEN

commands (every command also takes --proxy-service-id ID, which sets ProxyInfo):
  add-output        --event-id ID --session-id ID --org-id ID
                    --id ID --video-addr HOST:PORT --codec CODEC --payload N
                    --video-type FACES|ALL --hide-session-id ID
                    --width N --height N --bitrate N --framerate N
                    [--no-output] [--no-quality]
  remove-output     --event-id ID --output-id ID
  keyframe          --event-id ID --output-id ID
  bitrate           --event-id ID --output-id ID --bitrate N
  nack              --output-id ID --nack SEQ[:MASK][,SEQ[:MASK]...]  (repeatable)
  live              --event-id ID --output-id ID [--repeat DURATION [--count N]]
  set-video-params  --event-id ID --output-id ID --width N --height N --bitrate N --framerate N
                    [--no-quality]
  drain             start a drain: the instance leaves service discovery, takes
                    no new outputs and exits once the running ones have ended;
                    prints OK and the outputs still running
  list              the outputs running, one tab-separated line each under a
                    header: OUTPUT EVENT VIDEO_ADDR TRANSCODER_PORT VIDEO_PORT STATE
  health            [--service NAME]  gRPC health of the instance (or of the
                    service NAME, e.g. siptranslator.Siptranslator, which is
                    NOT_SERVING while draining or at a limit); prints the status;
                    exit status 0 only for SERVING

CODEC is H263, H264, H265, VP8, H263P, H264HP, VP9 or a number; numbers also
work for --video-type. Unset fields keep their defaults (empty, 0). Output and
Quality are sent unless --no-output / --no-quality. A bitrate is in kbit/s.

Prints OK, or the call's status ("ERROR: code = NotFound desc = ...") on
standard error. Exit status: 0 OK, 1 a call failed, 2 bad usage.
)";

[[noreturn]] void UsageError(std::string_view msg) {
  std::cerr << "siptranslatorctl: " << msg << "\n\n" << kUsage;
  std::exit(2);
}

// Command flags: name -> values in order. Switches get an empty value.
using Flags = std::map<std::string, std::vector<std::string>, std::less<>>;

const std::set<std::string_view> kSwitches = {"--no-output", "--no-quality"};

const std::map<std::string_view, std::set<std::string_view>> kCommandFlags = {
    {"add-output",
     {"--event-id", "--session-id", "--org-id", "--id", "--video-addr", "--codec", "--payload", "--video-type",
      "--hide-session-id", "--width", "--height", "--bitrate", "--framerate", "--no-output", "--no-quality"}},
    {"remove-output", {"--event-id", "--output-id"}},
    {"keyframe", {"--event-id", "--output-id"}},
    {"bitrate", {"--event-id", "--output-id", "--bitrate"}},
    {"nack", {"--output-id", "--nack"}},
    {"live", {"--event-id", "--output-id", "--repeat", "--count"}},
    {"set-video-params", {"--event-id", "--output-id", "--width", "--height", "--bitrate", "--framerate", "--no-quality"}},
    {"drain", {}},
    {"list", {}},
    {"health", {"--service"}},
};

std::string Str(const Flags& f, std::string_view name) {
  auto it = f.find(name);
  return it == f.end() ? std::string() : it->second.back();
}

bool Has(const Flags& f, std::string_view name) { return f.contains(name); }

template <typename T>
T ParseNumber(std::string_view s, std::string_view what) {
  T v{};
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) UsageError(fmt::format("bad number for {}: {}", what, s));
  return v;
}

int32_t Int(const Flags& f, std::string_view name) {
  return Has(f, name) ? ParseNumber<int32_t>(Str(f, name), name) : 0;
}

std::chrono::milliseconds ParseDuration(std::string_view s, std::string_view what) {
  long long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  const std::string_view unit(p, static_cast<size_t>(s.data() + s.size() - p));
  if (ec != std::errc() || n < 0) UsageError(fmt::format("bad duration for {}: {}", what, s));
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "s" || unit.empty()) return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::minutes(n);
  UsageError(fmt::format("bad duration for {}: {}", what, s));
}

int32_t Codec(const Flags& f) {
  if (!Has(f, "--codec")) return 0;
  const std::string s = Str(f, "--codec");
  siptranslator::VideoCodec c{};
  if (siptranslator::VideoCodec_Parse(s, &c)) return c;
  return ParseNumber<int32_t>(s, "--codec");
}

int32_t VideoType(const Flags& f) {
  if (!Has(f, "--video-type")) return 0;
  const std::string s = Str(f, "--video-type");
  siptranslator::VideoType t{};
  if (siptranslator::VideoType_Parse(s, &t)) return t;
  return ParseNumber<int32_t>(s, "--video-type");
}

void FillQuality(const Flags& f, siptranslator::Quality* q) {
  q->set_width(Int(f, "--width"));
  q->set_height(Int(f, "--height"));
  q->set_bitratekbitsec(Int(f, "--bitrate"));
  q->set_framerate(Int(f, "--framerate"));
}

template <typename Request>
void FillProxyInfo(const std::optional<std::string>& proxy, Request* req) {
  if (proxy) req->mutable_proxyinfo()->set_serviceid(*proxy);
}

// Prints the outcome of one call; returns whether it succeeded.
bool Report(const grpc::Status& st) {
  if (st.ok()) {
    std::cout << "OK" << std::endl;
    return true;
  }
  std::cerr << "ERROR: code = " << common::CodeName(st.error_code()) << " desc = " << st.error_message() << std::endl;
  return false;
}

struct Call {
  std::unique_ptr<siptranslator::Siptranslator::Stub> stub;
  std::chrono::milliseconds timeout;

  template <typename Request, typename Method>
  bool Run(Method method, const Request& req) const {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    google::protobuf::Empty resp;
    return Report(((*stub).*method)(&ctx, req, &resp));
  }
};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Sends SetOutputLive once, or every `repeat` until `count` calls were made
// (0: no limit) or SIGINT/SIGTERM arrives.
int Live(const Call& call, const siptranslator::SetOutputLiveRequest& req, const Flags& f) {
  using S = siptranslator::Siptranslator::Stub;
  if (!Has(f, "--repeat")) return call.Run(&S::SetOutputLive, req) ? 0 : 1;
  const auto every = ParseDuration(Str(f, "--repeat"), "--repeat");
  const long long count = Has(f, "--count") ? ParseNumber<long long>(Str(f, "--count"), "--count") : 0;
  const sigset_t stop = StopSignals();
  bool all_ok = true;
  for (long long n = 1;; ++n) {
    all_ok = call.Run(&S::SetOutputLive, req) && all_ok;
    if (count > 0 && n >= count) break;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(every);
    const timespec wait{.tv_sec = static_cast<time_t>(secs.count()),
                        .tv_nsec = static_cast<long>(std::chrono::nanoseconds(every - secs).count())};
    if (sigtimedwait(&stop, nullptr, &wait) > 0) break;
  }
  return all_ok ? 0 : 1;
}

std::string ReadWhole(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) UsageError(fmt::format("cannot read {} {}", what, path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How the client meets the service: TLS when any --tls-* is given.
struct Transport {
  std::string ca, cert, key, serverName;

  bool Tls() const { return !ca.empty() || !cert.empty() || !key.empty() || !serverName.empty(); }

  std::shared_ptr<grpc::Channel> Channel(const std::string& addr) const {
    if (!Tls()) return grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
    if (cert.empty() != key.empty()) UsageError("--tls-cert and --tls-key go together");
    grpc::SslCredentialsOptions o;
    if (!ca.empty()) o.pem_root_certs = ReadWhole(ca, "--tls-ca");
    if (!cert.empty()) {
      o.pem_cert_chain = ReadWhole(cert, "--tls-cert");
      o.pem_private_key = ReadWhole(key, "--tls-key");
    }
    grpc::ChannelArguments args;
    if (!serverName.empty()) args.SetSslTargetNameOverride(serverName);
    return grpc::CreateCustomChannel(addr, grpc::SslCredentials(o), args);
  }
};

// The admin token from --token-file (its first line) or $ADMIN_TOKEN; empty
// when neither is given. Never from the command line, where anyone on the
// host could read it.
std::string AdminToken(const std::optional<std::string>& file) {
  if (!file) {
    const char* env = std::getenv("ADMIN_TOKEN");
    return env != nullptr ? env : "";
  }
  std::string token = ReadWhole(*file, "--token-file");
  token = token.substr(0, token.find_first_of("\r\n"));
  if (token.empty()) UsageError(fmt::format("--token-file {} holds no token", *file));
  return token;
}

// A context with the call's deadline and, when there is one, the admin token.
std::unique_ptr<grpc::ClientContext> AdminContext(std::chrono::milliseconds timeout, const std::string& token) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  if (!token.empty()) ctx->AddMetadata("authorization", "Bearer " + token);
  return ctx;
}

// Prints the health status; 0 only for SERVING.
int Health(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds timeout, const Flags& f) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(Str(f, "--service"));
  grpc::health::v1::HealthCheckResponse resp;
  const grpc::Status st = stub->Check(&ctx, req, &resp);
  if (!st.ok()) {
    Report(st);
    return 1;
  }
  std::cout << grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status()) << std::endl;
  return resp.status() == grpc::health::v1::HealthCheckResponse::SERVING ? 0 : 1;
}

int List(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds timeout, const std::string& token) {
  auto admin = siptranslator::admin::Admin::NewStub(channel);
  auto ctx = AdminContext(timeout, token);
  siptranslator::admin::ListResponse resp;
  const grpc::Status st = admin->List(ctx.get(), siptranslator::admin::ListRequest(), &resp);
  if (!st.ok()) {
    Report(st);
    return 1;
  }
  std::string out = "OUTPUT\tEVENT\tVIDEO_ADDR\tTRANSCODER_PORT\tVIDEO_PORT\tSTATE\n";
  for (const auto& o : resp.outputs()) {
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", o.outputid(), o.eventid(), o.videoaddr(), o.transcoderport(),
                       o.videoport(), o.stopping() ? "stopping" : "running");
  }
  std::cout << out << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr;
  if (const char* port = std::getenv("GRPC_PORT"); port != nullptr && *port != '\0') addr = fmt::format("127.0.0.1:{}", port);
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  std::string command;
  std::optional<std::string> proxy;
  std::optional<std::string> tokenFile;
  Transport transport;
  Flags flags;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "help") {
      std::cout << kUsage;
      return 0;
    }
    if (!arg.starts_with("--")) {
      if (!command.empty()) UsageError(fmt::format("unexpected argument {}", arg));
      if (!kCommandFlags.contains(arg)) UsageError(fmt::format("unknown command {}", arg));
      command = std::string(arg);
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string> value;
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    if (kSwitches.contains(name)) {
      if (value) UsageError(fmt::format("{} takes no value", name));
      value = "";
    } else if (!value) {
      if (i + 1 >= argc) UsageError(fmt::format("{} wants a value", name));
      value = argv[++i];
    }
    if (name == "--addr") {
      addr = *value;
    } else if (name == "--timeout") {
      timeout = ParseDuration(*value, name);
    } else if (name == "--proxy-service-id") {
      proxy = *value;
    } else if (name == "--tls-ca") {
      transport.ca = *value;
    } else if (name == "--tls-cert") {
      transport.cert = *value;
    } else if (name == "--tls-key") {
      transport.key = *value;
    } else if (name == "--tls-server-name") {
      transport.serverName = *value;
    } else if (name == "--token-file") {
      tokenFile = *value;
    } else if (command.empty()) {
      UsageError(fmt::format("{} before the command", name));
    } else if (!kCommandFlags.at(command).contains(name)) {
      UsageError(fmt::format("{} does not take {}", command, name));
    } else {
      flags[std::string(name)].push_back(*value);
    }
  }
  if (command.empty()) UsageError("no command");
  if (addr.empty()) UsageError("no --addr (and GRPC_PORT is not set)");

  if (command == "live" && Has(flags, "--repeat")) {
    // Repeating live calls end on SIGINT/SIGTERM, taken by sigtimedwait. The
    // signals are blocked before the library starts its threads, which
    // inherit the mask; otherwise one of them would take the signal and die.
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  }

  auto channel = transport.Channel(addr);
  if (command == "health") return Health(channel, timeout, flags);
  if (command == "list") return List(channel, timeout, AdminToken(tokenFile));
  if (command == "drain") {
    auto admin = siptranslator::admin::Admin::NewStub(channel);
    auto ctx = AdminContext(timeout, AdminToken(tokenFile));
    siptranslator::admin::DrainResponse resp;
    if (!Report(admin->Drain(ctx.get(), siptranslator::admin::DrainRequest(), &resp))) return 1;
    std::cout << (resp.alreadydraining() ? "already draining" : "draining") << ", outputs running: "
              << resp.outputsrunning() << std::endl;
    return 0;
  }
  using S = siptranslator::Siptranslator::Stub;
  Call call{siptranslator::Siptranslator::NewStub(channel), timeout};
  const std::string event_id = Str(flags, "--event-id");
  const std::string output_id = Str(flags, "--output-id");

  if (command == "add-output") {
    siptranslator::AddOutputRequest req;
    req.set_eventid(event_id);
    req.set_sessionid(Str(flags, "--session-id"));
    req.set_organizationid(Str(flags, "--org-id"));
    FillProxyInfo(proxy, &req);
    if (!Has(flags, "--no-output")) {
      siptranslator::Output* out = req.mutable_output();
      out->set_id(Str(flags, "--id"));
      out->set_videoaddr(Str(flags, "--video-addr"));
      out->set_videocodec(static_cast<siptranslator::VideoCodec>(Codec(flags)));
      out->set_videopayload(Int(flags, "--payload"));
      out->set_videotype(static_cast<siptranslator::VideoType>(VideoType(flags)));
      out->set_hidesessionid(Str(flags, "--hide-session-id"));
      if (!Has(flags, "--no-quality")) FillQuality(flags, out->mutable_quality());
    }
    return call.Run(&S::AddOutput, req) ? 0 : 1;
  }
  if (command == "remove-output") {
    siptranslator::RemoveOutputRequest req;
    req.set_eventid(event_id);
    req.set_outputid(output_id);
    FillProxyInfo(proxy, &req);
    return call.Run(&S::RemoveOutput, req) ? 0 : 1;
  }
  if (command == "keyframe") {
    siptranslator::RequestKeyFrameRequest req;
    req.set_eventid(event_id);
    req.set_outputid(output_id);
    FillProxyInfo(proxy, &req);
    return call.Run(&S::RequestKeyFrame, req) ? 0 : 1;
  }
  if (command == "bitrate") {
    siptranslator::SetBitrateRequest req;
    req.set_eventid(event_id);
    req.set_outputid(output_id);
    req.set_bitrate(Int(flags, "--bitrate"));
    FillProxyInfo(proxy, &req);
    return call.Run(&S::SetBitrate, req) ? 0 : 1;
  }
  if (command == "nack") {
    siptranslator::RequestNackRequest req;
    req.set_outputid(output_id);
    FillProxyInfo(proxy, &req);
    if (auto it = flags.find("--nack"); it != flags.end()) {
      for (const std::string& list : it->second) {
        for (size_t pos = 0; pos <= list.size();) {
          const size_t comma = std::min(list.find(',', pos), list.size());
          const std::string_view item = std::string_view(list).substr(pos, comma - pos);
          const size_t colon = item.find(':');
          siptranslator::NackPair* pair = req.add_nacks();
          pair->set_packetid(ParseNumber<uint32_t>(item.substr(0, colon), "--nack"));
          if (colon != std::string_view::npos) pair->set_lostpackets(ParseNumber<uint32_t>(item.substr(colon + 1), "--nack"));
          pos = comma + 1;
        }
      }
    }
    return call.Run(&S::RequestNack, req) ? 0 : 1;
  }
  if (command == "live") {
    siptranslator::SetOutputLiveRequest req;
    req.set_eventid(event_id);
    req.set_outputid(output_id);
    FillProxyInfo(proxy, &req);
    return Live(call, req, flags);
  }
  // set-video-params
  siptranslator::VideoOutputParamsRequest req;
  req.set_eventid(event_id);
  req.set_outputid(output_id);
  FillProxyInfo(proxy, &req);
  if (!Has(flags, "--no-quality")) FillQuality(flags, req.mutable_quality());
  return call.Run(&S::SetVideoOutputParams, req) ? 0 : 1;
}
