/*
 * Builds the settings record from environment variables and gives it a fresh random UUID as its
 * node id. A static table drives the work: each row ties a variable name to a value kind, a
 * required flag, an optional default and range, and a setter for one field. The entry point splits
 * the environment into a map, walks the table in order and passes non-empty values to a converter,
 * which parses them, checks the range and calls the setter. Row errors are gathered into one text,
 * so a record comes back only when no row failed.
 */
#include "config/config.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "config/strconv.h"

extern char** environ;

namespace config {

// Fills 16 bytes from the kernel's random source, then overwrites the version and variant bits,
// which leaves 122 random bits.
common::Result<std::string> NewUUID() {
  uint8_t b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on at b + got until all 16 are
  // filled. A call broken off by a signal (EINTR) is repeated; another error ends the function
  // before an id is built.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Failf("random source: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B, so the third group of
  // the text starts with 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits under the top bits 10: 0xFF becomes 0xBF, so the fourth group starts
  // with 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

namespace {

// Picks the parser in Convert and, with it, the setter that is called. Int32 and Int64 share a
// setter and differ in the bit width handed to the parser.
enum class Kind { Text, Int32, Int64, Float, Bool, List, Duration };

// The macros below fill a row by position, so a change in the order of members must be made in
// each macro too. A row sets only the setter its kind calls; the others stay empty, and calling an
// empty std::function throws std::bad_function_call.
struct Key {
  const char* env;
  const char* field;
  Kind kind;
  bool required;
  // With a default present the required flag has no effect, as in the COOKIE_NAME row.
  std::optional<const char*> def;
  std::function<void(Config&, std::string_view)> set_text;
  std::function<void(Config&, int64_t)> set_int;
  std::function<void(Config&, bool)> set_bool;
  std::function<void(Config&, std::vector<std::string>)> set_list;
  std::function<void(Config&, double)> set_float = {};
  // Integers only: the range a value must lie in. An empty value is then 0,
  // checked like any other.
  std::optional<int64_t> min = std::nullopt;
  std::optional<int64_t> max = std::nullopt;
};

// Names the type for parse errors. Int32 also reads as int64, since both kinds store through a
// setter that takes an int64_t.
const char* TypeName(Kind k) {
  switch (k) {
    case Kind::Text: return "string";
    case Kind::Int32:
    case Kind::Int64: return "int64";
    case Kind::Float: return "float64";
    case Kind::Bool: return "bool";
    case Kind::List: return "[]string";
    case Kind::Duration: return "time.Duration";
  }
  return "";
}

// The path is pasted after "c.", so a nested member such as HTTP.ListenAddr works. The variadic
// tail carries the default, either a string literal or kNoDefault.
#define TEXT(env, path, name, req, ...) \
  Key{env, name, Kind::Text, req, __VA_ARGS__, [](Config& c, std::string_view v) { c.path = std::string(v); }, {}, {}, {}}
#define INT(env, path, name, req, ...) \
  Key{env, name, Kind::Int32, req, __VA_ARGS__, {}, [](Config& c, int64_t v) { c.path = v; }, {}, {}}
#define INT64(env, path, name, req, ...) \
  Key{env, name, Kind::Int64, req, __VA_ARGS__, {}, [](Config& c, int64_t v) { c.path = v; }, {}, {}}
// A ranged integer is never required. The kind is pasted after "Kind::", so rows pass Int32 or
// Int64; std::nullopt for lo or hi leaves that side open.
#define INT_IN(kind, env, path, name, def, lo, hi) \
  Key{env, name, Kind::kind, false, def, {}, [](Config& c, int64_t v) { c.path = v; }, {}, {}, {}, lo, hi}
#define DUR(env, path, name, req, ...) \
  Key{env, name, Kind::Duration, req, __VA_ARGS__, {}, [](Config& c, int64_t v) { c.path = v; }, {}, {}}
#define FLOAT(env, path, name, req, ...) \
  Key{env, name, Kind::Float, req, __VA_ARGS__, {}, {}, {}, {}, [](Config& c, double v) { c.path = v; }}
#define BOOL(env, path, name, req, ...) \
  Key{env, name, Kind::Bool, req, __VA_ARGS__, {}, {}, [](Config& c, bool v) { c.path = v; }, {}}
#define LIST(env, path, name, req, ...) \
  Key{env, name, Kind::List, req, __VA_ARGS__, {}, {}, {}, [](Config& c, std::vector<std::string> v) { c.path = std::move(v); }}

// Means that a row has no default at all; an empty text as default would still count as present
// and turn off the required check.
constexpr std::nullopt_t kNoDefault = std::nullopt;

// Every keyed field of Config, in declared order (sub-records depth first).
const std::vector<Key>& Keys() {
  // Built on the first call and then shared; C++ makes this initialisation thread-safe. Row order
  // is also the order in which errors are listed. Defaults are texts that go through the same
  // parsing and range check as values from the environment, so a malformed default shows up as a
  // parse error.
  static const std::vector<Key> keys = {
      INT("HTTP_PORT", HTTP.Port, "Port", true, kNoDefault),
      INT("PPROF_PORT", HTTP.PprofPort, "PprofPort", true, kNoDefault),
      TEXT("HTTP_LISTEN_ADDR", HTTP.ListenAddr, "ListenAddr", false, kNoDefault),
      TEXT("PPROF_LISTEN_ADDR", HTTP.PprofListenAddr, "PprofListenAddr", false, kNoDefault),
      INT("GRPC_PORT", GRPC.Port, "Port", true, kNoDefault),
      INT("GRPC_DEFAULT_TIMEOUT_SEC", GRPC.DefaultTimeoutSec, "DefaultTimeoutSec", false, "5"),
      TEXT("GRPC_LISTEN_ADDR", GRPC.ListenAddr, "ListenAddr", false, kNoDefault),
      TEXT("GRPC_TLS_CERT", GRPC.TLSCert, "TLSCert", false, kNoDefault),
      TEXT("GRPC_TLS_KEY", GRPC.TLSKey, "TLSKey", false, kNoDefault),
      TEXT("GRPC_TLS_CLIENT_CA", GRPC.TLSClientCA, "TLSClientCA", false, kNoDefault),
      TEXT("ADMIN_TOKEN", GRPC.AdminToken, "AdminToken", false, kNoDefault),
      INT_IN(Int32, "GRPC_MAX_CONCURRENT_STREAMS", GRPC.MaxConcurrentStreams, "MaxConcurrentStreams", "100", 1,
             std::nullopt),
      INT_IN(Int32, "GRPC_MAX_CONNECTION_IDLE_SEC", GRPC.MaxConnectionIdleSec, "MaxConnectionIdleSec", "300", 1,
             std::nullopt),
      INT_IN(Int32, "GRPC_MAX_THREADS", GRPC.MaxThreads, "MaxThreads", "1000", 2, std::nullopt),
      INT_IN(Int32, "GRPC_MAX_MEMORY_MB", GRPC.MaxMemoryMB, "MaxMemoryMB", "256", 1, 1048576),
      INT("LOG_LEVEL", Log.Level, "Level", false, "0"),
      TEXT("LOG_UDP", Log.UDP, "UDP", false, kNoDefault),
      TEXT("TRANSCODER_CONTAINER_NAME", Transcoder.ContainerName, "ContainerName", true, kNoDefault),
      INT("TRANSCODER_MIN_PORT", Transcoder.MinPort, "MinPort", true, kNoDefault),
      INT("TRANSCODER_MAX_PORT", Transcoder.MaxPort, "MaxPort", true, kNoDefault),
      INT("PING_TIME_SEC", Transcoder.PingTimeSec, "PingTimeSec", true, kNoDefault),
      TEXT("CONTAINER_MANAGER", Transcoder.ContainerManager, "ContainerManager", true, kNoDefault),
      TEXT("CONTAINER_EXTRA_FLAGS", Transcoder.ContainerExtraFlags, "ContainerExtraFlags", false, kNoDefault),
      TEXT("FRONT_RECORD_URL", Transcoder.Front.RecordURL, "RecordURL", true, kNoDefault),
      INT("VIDEO_SAMPLE_RATE", SIPTranslator.VideoSampleRate, "VideoSampleRate", false, "90000"),
      INT("AUDIO_SAMPLE_RATE", SIPTranslator.AudioSampleRate, "AudioSampleRate", false, "48000"),
      INT("AUDIO_CHANNELS", SIPTranslator.AudioChannels, "AudioChannels", false, "2"),
      INT("SIP_TRANSLATOR_MAX_PING_TIME_SEC", SIPTranslator.MaxPingTimeSec, "MaxPingTimeSec", false, "30"),
      INT("VIDEO_BUFFER_SIZE_MS", SIPTranslator.VideoBufferSizeMs, "VideoBufferSizeMs", false, "30000"),
      INT_IN(Int64, "VIDEO_BUFFER_MAX_BYTES", SIPTranslator.VideoBufferMaxBytes, "VideoBufferMaxBytes", "67108864",
             2097152, std::nullopt),
      INT_IN(Int32, "VIDEO_BUFFER_MAX_PACKET_BYTES", SIPTranslator.VideoBufferMaxPacketBytes,
             "VideoBufferMaxPacketBytes", "12000", 12, 12000),
      INT64("REGULATIVE_PLI_INTERVAL_MS", SIPTranslator.RegulativePLIIntervalMs, "RegulativePLIIntervalMs", false,
            "1000"),
      INT64("REGULATIVE_NACK_INTERVAL_MS", SIPTranslator.RegulativeNackIntervalMs, "RegulativeNackIntervalMs",
            false, "100"),
      INT_IN(Int32, "NACK_MAX_PAIRS", SIPTranslator.NackMaxPairs, "NackMaxPairs", "1024", 1, std::nullopt),
      INT_IN(Int32, "NACK_RESEND_BITRATE_PERCENT", SIPTranslator.NackResendBitratePercent,
             "NackResendBitratePercent", "200", 0, 10000),
      INT_IN(Int32, "NACK_RESEND_MIN_BYTES_PER_SEC", SIPTranslator.NackResendMinBytesPerSec,
             "NackResendMinBytesPerSec", "262144", 1, std::nullopt),
      INT("RELAY_THREADS", SIPTranslator.RelayThreads, "RelayThreads", false, "0"),
      BOOL("RTP_STRICT_SOURCE", SIPTranslator.RTPStrictSource, "RTPStrictSource", false, "false"),
      TEXT("NET_INTERFACE_NAME", Network.InterfaceName, "InterfaceName", true, kNoDefault),
      INT("NET_INTERFACE_ADDR_INDEX", Network.InterfaceAddrIndex, "InterfaceAddrIndex", false, "0"),
      BOOL("USE_NET_INTERFACE_LISTENERS", Network.UseNetInterfaceListeners, "UseNetInterfaceListeners", true,
           kNoDefault),
      LIST("CAPI_GW_ADDRESSES", CAPI.Addresses, "Addresses", true, kNoDefault),
      BOOL("CAPI_GW_USE_TLS", CAPI.UseTLS, "UseTLS", true, kNoDefault),
      TEXT("CAPI_GW_CA_CERT", CAPI.CACert, "CACert", false, kNoDefault),
      TEXT("CAPI_GW_CLIENT_CERT", CAPI.ClientCert, "ClientCert", false, kNoDefault),
      TEXT("CAPI_GW_CLIENT_KEY", CAPI.ClientKey, "ClientKey", false, kNoDefault),
      BOOL("CAPI_GW_INSECURE_SKIP_VERIFY", CAPI.InsecureSkipVerify, "InsecureSkipVerify", false, "false"),
      TEXT("COOKIE_NAME", CAPI.CookieName, "CookieName", true, "vc-refresh-token"),
      TEXT("COOKIE_DOMAIN", CAPI.CookieDomain, "CookieDomain", true, kNoDefault),
      LIST("MK_GW_ADDRESSES", MK.MKAdresses, "MKAdresses", true, kNoDefault),
      BOOL("MK_GW_USE_TLS", MK.MKUseTLS, "MKUseTLS", true, kNoDefault),
      TEXT("MK_GW_CA_CERT", MK.MKCACert, "MKCACert", false, kNoDefault),
      TEXT("MK_GW_CLIENT_CERT", MK.MKClientCert, "MKClientCert", false, kNoDefault),
      TEXT("MK_GW_CLIENT_KEY", MK.MKClientKey, "MKClientKey", false, kNoDefault),
      BOOL("MK_GW_INSECURE_SKIP_VERIFY", MK.MKInsecureSkipVerify, "MKInsecureSkipVerify", false, "false"),
      BOOL("CONSUL_ENABLED", Consul.Enabled, "Enabled", true, kNoDefault),
      TEXT("CONSUL_AGENT_HTTP_ADDR", Consul.AgentHTTPADDR, "AgentHTTPADDR", true, kNoDefault),
      TEXT("CONSUL_TOKEN", Consul.Token, "Token", true, kNoDefault),
      TEXT("CONSUL_SERVICE_GROUP", Consul.ServiceGroup, "ServiceGroup", true, kNoDefault),
      TEXT("CONSUL_SERVICE_CHECK_PROTOCOL", Consul.ServiceCheckProtocol, "ServiceCheckProtocol", true, kNoDefault),
      TEXT("CONSUL_SERVICE_CHECK_ENDPOINT", Consul.ServiceCheckEndpoint, "ServiceCheckEndpoint", true, kNoDefault),
      DUR("CONSUL_RE_REGISTER_TIME_SEC", Consul.ReRegisterTime, "ReRegisterTime", false, "10s"),
      BOOL("CONSUL_INSECURE_SKIP_VERIFY", Consul.InsecureSkipVerify, "InsecureSkipVerify", false, "false"),
      INT("MAX_OUTPUTS", Fleet.MaxOutputs, "MaxOutputs", false, "0"),
      FLOAT("MAX_CPU_LOAD", Fleet.MaxCPULoad, "MaxCPULoad", false, "0"),
      INT("DRAIN_TIMEOUT_SEC", Fleet.DrainTimeoutSec, "DrainTimeoutSec", false, "0"),
      TEXT("SIPTRANSLATOR_HOST", Host, "Host", false, kNoDefault),
      TEXT("SIPTRANSLATOR_VERSION", ServiceVersion, "ServiceVersion", true, kNoDefault),
      TEXT("ORGANIZATION", Organization, "Organization", false, kNoDefault),
  };
  return keys;
}

#undef TEXT
#undef INT
#undef INT64
#undef INT_IN
#undef DUR
#undef FLOAT
#undef BOOL
#undef LIST

// Empty pieces are kept and blanks are not trimmed: "a,,b" gives three pieces with an empty one in
// the middle, and "a," gives two. A value without a comma gives one piece.
std::vector<std::string> SplitComma(std::string_view v) {
  std::vector<std::string> out;
  for (;;) {
    auto pos = v.find(',');
    out.emplace_back(v.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    v.remove_prefix(pos + 1);
  }
}

// Why `v` is outside the key's range, if it is.
std::optional<std::string> OutOfRange(const Key& k, int64_t v) {
  // Both bounds are themselves allowed. In the GRPC_MAX_THREADS row, whose least value is 2, a
  // value of 1 is refused and 2 passes.
  if (k.min && v < *k.min) return fmt::format("{} is below the least allowed value {}", v, *k.min);
  if (k.max && v > *k.max) return fmt::format("{} is above the largest allowed value {}", v, *k.max);
  return std::nullopt;
}

// Converts and stores one non-empty value; returns the converter's error text.
std::optional<std::string> Convert(const Key& k, Config& c, std::string_view v) {
  // std::nullopt means the value was stored. Each failing branch returns before its setter runs,
  // so the field keeps what it held.
  switch (k.kind) {
    case Kind::Text:
      k.set_text(c, v);
      return std::nullopt;
    case Kind::Int32:
    case Kind::Int64: {
      auto r = k.kind == Kind::Int32 ? strconv::ParseInt(v, 32) : strconv::ParseInt(v, 64);
      if (!r) return r.error().Message();
      if (auto err = OutOfRange(k, *r)) return err;
      k.set_int(c, *r);
      return std::nullopt;
    }
    case Kind::Float: {
      auto r = strconv::ParseFloat(v);
      if (!r) return r.error().Message();
      k.set_float(c, *r);
      return std::nullopt;
    }
    case Kind::Bool: {
      auto r = strconv::ParseBool(v);
      if (!r) return r.error().Message();
      k.set_bool(c, *r);
      return std::nullopt;
    }
    case Kind::List:
      k.set_list(c, SplitComma(v));
      return std::nullopt;
    case Kind::Duration: {
      auto r = strconv::ParseDuration(v);
      if (!r) return "unable to parse duration: " + r.error().Message();
      k.set_int(c, *r);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// For each row the environment comes first, then the default. A failing row does not stop the
// loop, so one run reports all the bad variables. Only a failure of the random source returns at
// once, before the entries are read.
common::Result<Config> NewConfigFromEnv(const std::vector<std::string>& environ_entries) {
  Config cfg;
  auto id = NewUUID();
  if (!id) return std::unexpected(id.error());
  cfg.ServiceNodeID = *id;

  std::map<std::string, std::string, std::less<>> env;
  for (const auto& e : environ_entries) {
    // Only the first '=' splits, so A=b=c gives the key A and the value b=c.
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    // try_emplace keeps the first entry when a name occurs twice.
    env.try_emplace(e.substr(0, eq), e.substr(eq + 1));
  }

  std::vector<std::string> errors;
  for (const Key& k : Keys()) {
    std::string value;
    // A variable that is set but empty counts as found, so it neither takes the default nor raises
    // the required error.
    if (auto it = env.find(k.env); it != env.end()) {
      value = it->second;
    } else if (k.def) {
      value = *k.def;
    } else {
      // A missing optional variable adds no error; its field keeps the initial value from the
      // struct.
      if (k.required) errors.push_back(fmt::format("required environment variable {} is not set", strconv::Quote(k.env)));
      continue;
    }
    auto parseError = [&](const std::string& err) {
      errors.push_back(fmt::format("parse error on field \"{}\" of type \"{}\": {}", k.field, TypeName(k.kind), err));
    };
    // An empty value skips the converter. An empty GRPC_DEFAULT_TIMEOUT_SEC therefore leaves the
    // field at 0, not at the default of 5.
    if (value.empty()) {
      // The zero value; a field with a range starts at its default instead,
      // so it is set (and checked) here.
      if (k.min || k.max) {
        // An empty GRPC_MAX_THREADS fails here, as 0 is below 2, while an empty
        // NACK_RESEND_BITRATE_PERCENT passes and replaces the field's initial 200 with 0.
        if (auto err = OutOfRange(k, 0)) {
          parseError(*err);
        } else {
          k.set_int(cfg, 0);
        }
      }
      continue;
    }
    if (auto err = Convert(k, cfg, value)) parseError(*err);
  }
  // Two errors give "env: first; second", with a semicolon after each but the last. The partly
  // filled record is dropped.
  if (!errors.empty()) {
    std::string text = "env:";
    for (size_t i = 0; i < errors.size(); ++i) {
      text += ' ';
      text += errors[i];
      if (i + 1 < errors.size()) text += ';';
    }
    return common::Fail(std::move(text));
  }
  return cfg;
}

// Copies the environment as it is at the time of the call, so a dotenv file must be loaded earlier
// to count. No other thread may change the environment while the loop reads it.
common::Result<Config> NewConfig() {
  std::vector<std::string> entries;
  // The array ends with a null pointer, and environ itself can be null, for instance after
  // clearenv in glibc.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return NewConfigFromEnv(entries);
}

}  // namespace config
