// Fuzz target: the configuration record built from an environment.
//
// The input is an environment, one "KEY=VALUE" entry per line (a key's first
// entry counts; lines without "=" are no entries). The result of
// NewConfigFromEnv is compared with a plain model of the rules:
//   - a key that is absent takes its default; absent without a default leaves
//     the field at zero, and is an error when the key is required;
//   - a present value, even an empty one, replaces the default; an empty value
//     leaves the field at zero;
//   - integers are an optional sign and decimal digits within the signed
//     32-bit range (64-bit for the two REGULATIVE_* keys and
//     VIDEO_BUFFER_MAX_BYTES); the buffer and NACK limits must also lie in
//     their own range, and an empty value of theirs is 0, checked the same
//     way; floats are plain
//     decimal numbers with an optional exponent; booleans are one of
//     twelve words; lists split at every ","; durations are signed sums of
//     decimal numbers with units; text is taken unchanged.
// With no error every field must hold the model's value and ServiceNodeID must
// be a version-4 UUID; otherwise the error text must be "env:" followed by
// exactly the expected messages (missing keys and fields that did not
// convert), in field order. Durations close to the 64-bit limit may go either
// way, as the exact limit depends on rounding.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "fuzz_support.h"

namespace {

enum class Kind { Text, Int32, Int64, Float, Bool, List, Duration };

using Value = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;

struct Field {
  const char* env;
  const char* name;
  Kind kind;
  bool required;
  const char* fallback;  // nullptr: no default
  std::function<Value(const config::Config&)> get;
  std::optional<int64_t> min = std::nullopt;
  std::optional<int64_t> max = std::nullopt;
};

#define F(env, name, kind, req, def, member) \
  Field { env, name, Kind::kind, req, def, [](const config::Config& c) { return Value(c.member); } }
#define RANGED(env, name, kind, def, member, lo, hi) \
  Field { env, name, Kind::kind, false, def, [](const config::Config& c) { return Value(c.member); }, lo, hi }

const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      F("HTTP_PORT", "Port", Int32, true, nullptr, HTTP.Port),
      F("PPROF_PORT", "PprofPort", Int32, true, nullptr, HTTP.PprofPort),
      F("HTTP_LISTEN_ADDR", "ListenAddr", Text, false, nullptr, HTTP.ListenAddr),
      F("PPROF_LISTEN_ADDR", "PprofListenAddr", Text, false, nullptr, HTTP.PprofListenAddr),
      F("GRPC_PORT", "Port", Int32, true, nullptr, GRPC.Port),
      F("GRPC_DEFAULT_TIMEOUT_SEC", "DefaultTimeoutSec", Int32, false, "5", GRPC.DefaultTimeoutSec),
      F("GRPC_LISTEN_ADDR", "ListenAddr", Text, false, nullptr, GRPC.ListenAddr),
      F("GRPC_TLS_CERT", "TLSCert", Text, false, nullptr, GRPC.TLSCert),
      F("GRPC_TLS_KEY", "TLSKey", Text, false, nullptr, GRPC.TLSKey),
      F("GRPC_TLS_CLIENT_CA", "TLSClientCA", Text, false, nullptr, GRPC.TLSClientCA),
      F("ADMIN_TOKEN", "AdminToken", Text, false, nullptr, GRPC.AdminToken),
      RANGED("GRPC_MAX_CONCURRENT_STREAMS", "MaxConcurrentStreams", Int32, "100", GRPC.MaxConcurrentStreams, 1,
             std::nullopt),
      RANGED("GRPC_MAX_CONNECTION_IDLE_SEC", "MaxConnectionIdleSec", Int32, "300", GRPC.MaxConnectionIdleSec, 1,
             std::nullopt),
      RANGED("GRPC_MAX_THREADS", "MaxThreads", Int32, "1000", GRPC.MaxThreads, 2, std::nullopt),
      RANGED("GRPC_MAX_MEMORY_MB", "MaxMemoryMB", Int32, "256", GRPC.MaxMemoryMB, 1, 1048576),
      F("LOG_LEVEL", "Level", Int32, false, "0", Log.Level),
      F("LOG_UDP", "UDP", Text, false, nullptr, Log.UDP),
      F("TRANSCODER_CONTAINER_NAME", "ContainerName", Text, true, nullptr, Transcoder.ContainerName),
      F("TRANSCODER_MIN_PORT", "MinPort", Int32, true, nullptr, Transcoder.MinPort),
      F("TRANSCODER_MAX_PORT", "MaxPort", Int32, true, nullptr, Transcoder.MaxPort),
      F("PING_TIME_SEC", "PingTimeSec", Int32, true, nullptr, Transcoder.PingTimeSec),
      F("CONTAINER_MANAGER", "ContainerManager", Text, true, nullptr, Transcoder.ContainerManager),
      F("CONTAINER_EXTRA_FLAGS", "ContainerExtraFlags", Text, false, nullptr, Transcoder.ContainerExtraFlags),
      F("FRONT_RECORD_URL", "RecordURL", Text, true, nullptr, Transcoder.Front.RecordURL),
      F("VIDEO_SAMPLE_RATE", "VideoSampleRate", Int32, false, "90000", SIPTranslator.VideoSampleRate),
      F("AUDIO_SAMPLE_RATE", "AudioSampleRate", Int32, false, "48000", SIPTranslator.AudioSampleRate),
      F("AUDIO_CHANNELS", "AudioChannels", Int32, false, "2", SIPTranslator.AudioChannels),
      F("SIP_TRANSLATOR_MAX_PING_TIME_SEC", "MaxPingTimeSec", Int32, false, "30", SIPTranslator.MaxPingTimeSec),
      F("VIDEO_BUFFER_SIZE_MS", "VideoBufferSizeMs", Int32, false, "30000", SIPTranslator.VideoBufferSizeMs),
      RANGED("VIDEO_BUFFER_MAX_BYTES", "VideoBufferMaxBytes", Int64, "67108864", SIPTranslator.VideoBufferMaxBytes,
             2097152, std::nullopt),
      RANGED("VIDEO_BUFFER_MAX_PACKET_BYTES", "VideoBufferMaxPacketBytes", Int32, "12000",
             SIPTranslator.VideoBufferMaxPacketBytes, 12, 12000),
      F("REGULATIVE_PLI_INTERVAL_MS", "RegulativePLIIntervalMs", Int64, false, "1000",
        SIPTranslator.RegulativePLIIntervalMs),
      F("REGULATIVE_NACK_INTERVAL_MS", "RegulativeNackIntervalMs", Int64, false, "100",
        SIPTranslator.RegulativeNackIntervalMs),
      RANGED("NACK_MAX_PAIRS", "NackMaxPairs", Int32, "1024", SIPTranslator.NackMaxPairs, 1, std::nullopt),
      RANGED("NACK_RESEND_BITRATE_PERCENT", "NackResendBitratePercent", Int32, "200",
             SIPTranslator.NackResendBitratePercent, 0, 10000),
      RANGED("NACK_RESEND_MIN_BYTES_PER_SEC", "NackResendMinBytesPerSec", Int32, "262144",
             SIPTranslator.NackResendMinBytesPerSec, 1, std::nullopt),
      F("RELAY_THREADS", "RelayThreads", Int32, false, "0", SIPTranslator.RelayThreads),
      F("RTP_STRICT_SOURCE", "RTPStrictSource", Bool, false, "false", SIPTranslator.RTPStrictSource),
      F("NET_INTERFACE_NAME", "InterfaceName", Text, true, nullptr, Network.InterfaceName),
      F("NET_INTERFACE_ADDR_INDEX", "InterfaceAddrIndex", Int32, false, "0", Network.InterfaceAddrIndex),
      F("USE_NET_INTERFACE_LISTENERS", "UseNetInterfaceListeners", Bool, true, nullptr,
        Network.UseNetInterfaceListeners),
      F("CAPI_GW_ADDRESSES", "Addresses", List, true, nullptr, CAPI.Addresses),
      F("CAPI_GW_USE_TLS", "UseTLS", Bool, true, nullptr, CAPI.UseTLS),
      F("CAPI_GW_CA_CERT", "CACert", Text, false, nullptr, CAPI.CACert),
      F("CAPI_GW_CLIENT_CERT", "ClientCert", Text, false, nullptr, CAPI.ClientCert),
      F("CAPI_GW_CLIENT_KEY", "ClientKey", Text, false, nullptr, CAPI.ClientKey),
      F("CAPI_GW_INSECURE_SKIP_VERIFY", "InsecureSkipVerify", Bool, false, "false", CAPI.InsecureSkipVerify),
      F("COOKIE_NAME", "CookieName", Text, true, "vc-refresh-token", CAPI.CookieName),
      F("COOKIE_DOMAIN", "CookieDomain", Text, true, nullptr, CAPI.CookieDomain),
      F("MK_GW_ADDRESSES", "MKAdresses", List, true, nullptr, MK.MKAdresses),
      F("MK_GW_USE_TLS", "MKUseTLS", Bool, true, nullptr, MK.MKUseTLS),
      F("MK_GW_CA_CERT", "MKCACert", Text, false, nullptr, MK.MKCACert),
      F("MK_GW_CLIENT_CERT", "MKClientCert", Text, false, nullptr, MK.MKClientCert),
      F("MK_GW_CLIENT_KEY", "MKClientKey", Text, false, nullptr, MK.MKClientKey),
      F("MK_GW_INSECURE_SKIP_VERIFY", "MKInsecureSkipVerify", Bool, false, "false", MK.MKInsecureSkipVerify),
      F("CONSUL_ENABLED", "Enabled", Bool, true, nullptr, Consul.Enabled),
      F("CONSUL_AGENT_HTTP_ADDR", "AgentHTTPADDR", Text, true, nullptr, Consul.AgentHTTPADDR),
      F("CONSUL_TOKEN", "Token", Text, true, nullptr, Consul.Token),
      F("CONSUL_SERVICE_GROUP", "ServiceGroup", Text, true, nullptr, Consul.ServiceGroup),
      F("CONSUL_SERVICE_CHECK_PROTOCOL", "ServiceCheckProtocol", Text, true, nullptr, Consul.ServiceCheckProtocol),
      F("CONSUL_SERVICE_CHECK_ENDPOINT", "ServiceCheckEndpoint", Text, true, nullptr, Consul.ServiceCheckEndpoint),
      F("CONSUL_RE_REGISTER_TIME_SEC", "ReRegisterTime", Duration, false, "10s", Consul.ReRegisterTime),
      F("CONSUL_INSECURE_SKIP_VERIFY", "InsecureSkipVerify", Bool, false, "false", Consul.InsecureSkipVerify),
      F("MAX_OUTPUTS", "MaxOutputs", Int32, false, "0", Fleet.MaxOutputs),
      F("MAX_CPU_LOAD", "MaxCPULoad", Float, false, "0", Fleet.MaxCPULoad),
      F("DRAIN_TIMEOUT_SEC", "DrainTimeoutSec", Int32, false, "0", Fleet.DrainTimeoutSec),
      F("SIPTRANSLATOR_HOST", "Host", Text, false, nullptr, Host),
      F("SIPTRANSLATOR_VERSION", "ServiceVersion", Text, true, nullptr, ServiceVersion),
      F("ORGANIZATION", "Organization", Text, false, nullptr, Organization),
  };
  return fields;
}

#undef F
#undef RANGED

bool InRange(const Field& f, int64_t v) { return (!f.min || v >= *f.min) && (!f.max || v <= *f.max); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One optional sign, decimal digits with an optional point (at least one
// digit), an optional exponent with digits: no hex, no infinities, no NaN, no
// spaces.
bool IsPlainDecimal(const std::string& v) {
  size_t i = 0, digits = 0;
  auto sign = [&] {
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  };
  auto run = [&] {
    size_t n = 0;
    for (; i < v.size() && IsDigit(v[i]); ++i) ++n;
    return n;
  };
  sign();
  digits += run();
  if (i < v.size() && v[i] == '.') {
    ++i;
    digits += run();
  }
  if (digits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    sign();
    if (run() == 0) return false;
  }
  return i == v.size();
}

std::optional<int64_t> ModelInt(std::string_view s, int bits) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
  }
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  if (s.size() > 19) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << (bits - 1)) - (neg ? 0 : 1);
  if (v > limit) return std::nullopt;
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

std::optional<bool> ModelBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A duration: its syntax is decided exactly, its size in long double. The
// outcome is certain below 2^62 ns (accepted) and above 2^64 ns (refused).
struct DurationModel {
  bool syntaxOk = false;
  long double ns = 0;  // magnitude
  bool neg = false;
  int parts = 0;
};

DurationModel ModelDuration(std::string_view s) {
  DurationModel m;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    m.neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    m.syntaxOk = true;
    return m;
  }
  if (s.empty()) return m;
  while (!s.empty()) {
    long double number = 0;
    size_t i = 0;
    while (i < s.size() && IsDigit(s[i])) number = number * 10 + (s[i++] - '0');
    const bool whole = i > 0;
    s.remove_prefix(i);
    bool fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      long double scale = 1;
      size_t j = 0;
      while (j < s.size() && IsDigit(s[j])) {
        scale /= 10;
        number += (s[j++] - '0') * scale;
      }
      fraction = j > 0;
      s.remove_prefix(j);
    }
    if (!whole && !fraction) return m;
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      return m;  // no unit, or an unknown one
    }
    m.ns += number * mult;
    ++m.parts;
  }
  m.syntaxOk = true;
  return m;
}

// What converting one non-empty value must give: a value, an error, or
// either (a duration near the limit).
struct Expect {
  enum class Outcome { Value, Error, Either } outcome = Outcome::Value;
  Value value;
  DurationModel duration;
  bool anyValue = false;  // the value is not checked (a float that underflows)
};

Expect ModelConvert(Kind kind, const std::string& v) {
  Expect e;
  auto fail = [&] {
    e.outcome = Expect::Outcome::Error;
    return e;
  };
  switch (kind) {
    case Kind::Text:
      e.value = v;
      return e;
    case Kind::Int32:
    case Kind::Int64: {
      auto n = ModelInt(v, kind == Kind::Int32 ? 32 : 64);
      if (!n) return fail();
      e.value = *n;
      return e;
    }
    case Kind::Float: {
      if (!IsPlainDecimal(v)) return fail();
      errno = 0;
      const double d = std::strtod(v.c_str(), nullptr);
      if (errno == ERANGE) {
        if (std::isinf(d)) return fail();
        e.outcome = Expect::Outcome::Either;  // underflow: zero, a denormal or an error
        e.anyValue = true;
        return e;
      }
      e.value = d;
      return e;
    }
    case Kind::Bool: {
      auto b = ModelBool(v);
      if (!b) return fail();
      e.value = *b;
      return e;
    }
    case Kind::List: {
      std::vector<std::string> parts;
      size_t start = 0;
      for (;;) {
        size_t comma = v.find(',', start);
        parts.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      e.value = parts;
      return e;
    }
    case Kind::Duration: {
      e.duration = ModelDuration(v);
      if (!e.duration.syntaxOk) return fail();
      const long double limit62 = std::ldexp(1.0L, 62), limit64 = std::ldexp(1.0L, 64);
      if (e.duration.ns > limit64) return fail();
      if (e.duration.ns >= limit62) e.outcome = Expect::Outcome::Either;
      return e;
    }
  }
  return e;
}

Value ZeroOf(Kind kind) {
  switch (kind) {
    case Kind::Text: return std::string();
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Duration: return int64_t{0};
    case Kind::Float: return 0.0;
    case Kind::Bool: return false;
    case Kind::List: return std::vector<std::string>();
  }
  return {};
}

bool IsUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsDigit(s[i]) && !(s[i] >= 'a' && s[i] <= 'f')) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// The messages of an error text, reduced to "missing KEY" / "parse Field", in
// order. Values inside the text are quoted with escaped quotes, so they never
// match the two patterns.
std::vector<std::string> Messages(const std::string& text) {
  static constexpr std::string_view kMissing = "required environment variable \"";
  static constexpr std::string_view kParse = "parse error on field \"";
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view rest(text.data() + i, text.size() - i);
    if (rest.starts_with(kMissing)) {
      size_t end = rest.find('"', kMissing.size());
      if (end != std::string_view::npos && rest.substr(end).starts_with("\" is not set")) {
        out.push_back("missing " + std::string(rest.substr(kMissing.size(), end - kMissing.size())));
      }
    } else if (rest.starts_with(kParse)) {
      size_t end = rest.find('"', kParse.size());
      if (end != std::string_view::npos && rest.substr(end).starts_with("\" of type \"")) {
        out.push_back("parse " + std::string(rest.substr(kParse.size(), end - kParse.size())));
      }
    }
  }
  return out;
}

void CheckDuration(const Expect& e, int64_t got, const std::string& value) {
  const long double want = e.duration.neg ? -e.duration.ns : e.duration.ns;
  const long double tolerance = 2.0L * e.duration.parts + std::fabs(want) * 1e-9L + 1;
  if (std::fabs(static_cast<long double>(got) - want) > tolerance) {
    fuzz::Broken("duration value", fmt::format("{:?} gave {} ns", value, got));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  std::map<std::string, std::string> env;  // first entry of each key
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string entry = text.substr(start, nl - start);
    if (auto eq = entry.find('='); eq != std::string::npos) env.try_emplace(entry.substr(0, eq), entry.substr(eq + 1));
    entries.push_back(std::move(entry));
    start = nl + 1;
  }

  // The model: expected messages (a duration near the limit may add one or
  // not) and expected field values.
  std::vector<std::string> messages;
  std::optional<size_t> optionalMessage;  // index in `messages` that may be absent
  std::vector<std::pair<const Field*, Expect>> values;
  for (const Field& f : Fields()) {
    std::string value;
    if (auto it = env.find(f.env); it != env.end()) {
      value = it->second;
    } else if (f.fallback != nullptr) {
      value = f.fallback;
    } else {
      if (f.required) messages.push_back(fmt::format("missing {}", f.env));
      values.emplace_back(&f, Expect{Expect::Outcome::Value, ZeroOf(f.kind), {}});
      continue;
    }
    if (value.empty()) {
      if (!InRange(f, 0)) {
        messages.push_back(fmt::format("parse {}", f.name));
        continue;
      }
      values.emplace_back(&f, Expect{Expect::Outcome::Value, ZeroOf(f.kind), {}});
      continue;
    }
    Expect e = ModelConvert(f.kind, value);
    if (e.outcome == Expect::Outcome::Value && (f.min || f.max) && !InRange(f, std::get<int64_t>(e.value))) {
      e.outcome = Expect::Outcome::Error;
    }
    if (e.outcome != Expect::Outcome::Value) {
      if (e.outcome == Expect::Outcome::Either) optionalMessage = messages.size();
      messages.push_back(fmt::format("parse {}", f.name));
    }
    if (e.outcome != Expect::Outcome::Error) values.emplace_back(&f, std::move(e));
  }

  auto cfg = config::NewConfigFromEnv(entries);
  if (!cfg) {
    const std::string& msg = cfg.error().Message();
    fuzz::Check(msg.starts_with("env: "), "error text does not start with \"env: \"", msg);
    fuzz::Check(!msg.ends_with(";"), "error text ends with \";\"", msg);
    const std::vector<std::string> got = Messages(msg);
    std::vector<std::string> without = messages;
    if (optionalMessage) without.erase(without.begin() + static_cast<std::ptrdiff_t>(*optionalMessage));
    if (got != messages && !(optionalMessage && got == without)) {
      fuzz::Broken("error messages differ from the model",
                   fmt::format("got [{}], want [{}]", fmt::join(got, ", "), fmt::join(messages, ", ")));
    }
    return 0;
  }
  if (!messages.empty() && !(messages.size() == 1 && optionalMessage)) {
    fuzz::Broken("configuration accepted", fmt::format("want errors [{}]", fmt::join(messages, ", ")));
  }
  fuzz::Check(IsUUIDv4(cfg->ServiceNodeID), "ServiceNodeID is not a version-4 UUID", cfg->ServiceNodeID);
  fuzz::Check(cfg->Network.Addr.family == 0, "Network.Addr set from the environment");
  for (const auto& [f, e] : values) {
    const Value got = f->get(*cfg);
    if (f->kind == Kind::Duration && e.duration.syntaxOk) {
      const auto it = env.find(f->env);
      CheckDuration(e, std::get<int64_t>(got), it != env.end() ? it->second : f->fallback);
      continue;
    }
    if (e.anyValue) continue;
    if (got != e.value) fuzz::Broken("field value differs from the model", f->env);
  }
  return 0;
}
