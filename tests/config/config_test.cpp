/*
 * Builds configurations from lists of environment entries and checks defaults, conversions, limits
 * and the exact wording and order of errors. Most tests take the full set from Complete, change or
 * erase a few keys and pass it through Build, then look at either the fields or the single error
 * message. That message gathers all problems, so one failed build can be checked for several of
 * them. The last test calls the duration parser directly.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config/strconv.h"

namespace {

// The required keys and no optional ones, so a field whose key is not here shows its default. It
// returns a new map on each call, which tests may change freely. A key that becomes required has
// to be added here and to the list in the next test.
std::map<std::string, std::string> Complete() {
  return {
      {"HTTP_PORT", "8080"},
      {"PPROF_PORT", "6060"},
      {"GRPC_PORT", "9090"},
      {"TRANSCODER_CONTAINER_NAME", "img"},
      {"TRANSCODER_MIN_PORT", "30000"},
      {"TRANSCODER_MAX_PORT", "30100"},
      {"PING_TIME_SEC", "5"},
      {"CONTAINER_MANAGER", "podman"},
      {"FRONT_RECORD_URL", "https://front/record"},
      {"NET_INTERFACE_NAME", "lo"},
      {"USE_NET_INTERFACE_LISTENERS", "false"},
      {"CAPI_GW_ADDRESSES", "a:1"},
      {"CAPI_GW_USE_TLS", "false"},
      {"COOKIE_DOMAIN", "example.org"},
      {"MK_GW_ADDRESSES", "b:2"},
      {"MK_GW_USE_TLS", "true"},
      {"CONSUL_ENABLED", "false"},
      {"CONSUL_AGENT_HTTP_ADDR", "consul:8500"},
      {"CONSUL_TOKEN", "t"},
      {"CONSUL_SERVICE_GROUP", "siptranslator"},
      {"CONSUL_SERVICE_CHECK_PROTOCOL", "http"},
      {"CONSUL_SERVICE_CHECK_ENDPOINT", "/ping"},
      {"SIPTRANSLATOR_VERSION", "1.0.0"},
  };
}

// Turns the map into "KEY=value" entries. The map hands them over sorted by key, not in field
// order, so an error order that follows the fields cannot come from the input.
common::Result<config::Config> Build(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return config::NewConfigFromEnv(entries);
}

TEST(ConfigTest, EmptyEnvironmentNamesEveryRequiredKeyInFieldOrder) {
  auto cfg = Build({});
  ASSERT_FALSE(cfg);
  std::string want = "env:";
  const char* keys[] = {"HTTP_PORT", "PPROF_PORT", "GRPC_PORT", "TRANSCODER_CONTAINER_NAME", "TRANSCODER_MIN_PORT",
                        "TRANSCODER_MAX_PORT", "PING_TIME_SEC", "CONTAINER_MANAGER", "FRONT_RECORD_URL",
                        "NET_INTERFACE_NAME", "USE_NET_INTERFACE_LISTENERS", "CAPI_GW_ADDRESSES", "CAPI_GW_USE_TLS",
                        "COOKIE_DOMAIN", "MK_GW_ADDRESSES", "MK_GW_USE_TLS", "CONSUL_ENABLED",
                        "CONSUL_AGENT_HTTP_ADDR", "CONSUL_TOKEN", "CONSUL_SERVICE_GROUP",
                        "CONSUL_SERVICE_CHECK_PROTOCOL", "CONSUL_SERVICE_CHECK_ENDPOINT", "SIPTRANSLATOR_VERSION"};
  // Each part starts with a blank and every part but the last ends with a semicolon, which gives
  // "env: first; second" with no separator at the end.
  for (size_t i = 0; i < std::size(keys); ++i) {
    want += std::string(" required environment variable \"") + keys[i] + "\" is not set";
    if (i + 1 < std::size(keys)) want += ";";
  }
  EXPECT_EQ(cfg.error().Message(), want);
}

// Absent and empty are different. An absent optional key takes its default, while an empty one
// overrides it with the zero value: the timeout is 5 when unset and 0 when set to "".
TEST(ConfigTest, DefaultsAndPresenceRules) {
  auto cfg = Build(Complete());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->CAPI.CookieName, "vc-refresh-token");
  EXPECT_EQ(cfg->GRPC.DefaultTimeoutSec, 5);
  EXPECT_EQ(cfg->SIPTranslator.MaxPingTimeSec, 30);
  EXPECT_EQ(cfg->SIPTranslator.VideoBufferSizeMs, 30000);
  EXPECT_EQ(cfg->SIPTranslator.RegulativePLIIntervalMs, 1000);
  EXPECT_EQ(cfg->SIPTranslator.RegulativeNackIntervalMs, 100);
  EXPECT_EQ(cfg->SIPTranslator.VideoSampleRate, 90000);
  // Durations are held in nanoseconds, so this is ten seconds.
  EXPECT_EQ(cfg->Consul.ReRegisterTime, 10'000'000'000);
  EXPECT_TRUE(cfg->MK.MKUseTLS);
  EXPECT_EQ(cfg->HTTP.Port, 8080);

  auto env = Complete();
  env["COOKIE_NAME"] = "";
  env["GRPC_DEFAULT_TIMEOUT_SEC"] = "";
  env["HTTP_PORT"] = "";  // required and present but empty: passes with zero
  cfg = Build(env);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->CAPI.CookieName, "");
  EXPECT_EQ(cfg->GRPC.DefaultTimeoutSec, 0);
  EXPECT_EQ(cfg->HTTP.Port, 0);
}

TEST(ConfigTest, ValueConversions) {
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  };
  // The port is limited to 32 bits, so 2147483648 fails there but passes for the NACK interval,
  // which is 64 bits wide. Integers are decimal with an optional sign, without blanks, underscores
  // or a hex prefix. Booleans accept "TRUE" and "1" but not mixed spellings such as "tRUE". A
  // duration needs a unit, except for a bare "0", and days are not a unit.
  const Case cases[] = {
      {"TRANSCODER_MAX_PORT", "2147483647", true},
      {"TRANSCODER_MAX_PORT", "2147483648", false},
      {"TRANSCODER_MAX_PORT", "-2147483648", true},
      {"TRANSCODER_MAX_PORT", "-2147483649", false},
      {"TRANSCODER_MAX_PORT", "+12", true},
      {"TRANSCODER_MAX_PORT", "0x10", false},
      {"TRANSCODER_MAX_PORT", " 12", false},
      {"TRANSCODER_MAX_PORT", "1_000", false},
      {"REGULATIVE_NACK_INTERVAL_MS", "2147483648", true},
      {"REGULATIVE_PLI_INTERVAL_MS", "9223372036854775807", true},
      {"REGULATIVE_PLI_INTERVAL_MS", "9223372036854775808", false},
      {"CONSUL_ENABLED", "yes", false},
      {"CONSUL_ENABLED", "TRUE", true},
      {"CONSUL_ENABLED", "1", true},
      {"CONSUL_ENABLED", "tRUE", false},
      {"CONSUL_RE_REGISTER_TIME_SEC", "10", false},
      {"CONSUL_RE_REGISTER_TIME_SEC", "10s", true},
      {"CONSUL_RE_REGISTER_TIME_SEC", "1m", true},
      {"CONSUL_RE_REGISTER_TIME_SEC", "1500ms", true},
      {"CONSUL_RE_REGISTER_TIME_SEC", "0", true},
      {"CONSUL_RE_REGISTER_TIME_SEC", "1h2m3.5s", true},
      {"CONSUL_RE_REGISTER_TIME_SEC", "3d", false},
  };
  for (const auto& c : cases) {
    auto env = Complete();
    env[c.key] = c.value;
    auto cfg = Build(env);
    // The message is added just when the build failed, since a successful result has no error to
    // read.
    EXPECT_EQ(cfg.has_value(), c.ok) << c.key << "=" << c.value << " "
                                     << (cfg ? "" : cfg.error().Message());
  }
}

TEST(ConfigTest, ParsedValues) {
  auto env = Complete();
  env["MK_GW_ADDRESSES"] = "a:1, b:2,,";
  env["CONSUL_RE_REGISTER_TIME_SEC"] = "1500ms";
  env["LOG_LEVEL"] = "-1";
  env["CONSUL_ENABLED"] = "TRUE";
  auto cfg = Build(env);
  ASSERT_TRUE(cfg);
  // The list is split at commas and nothing else: the blank before "b:2" stays, and the two
  // trailing commas yield two empty entries, four in all.
  EXPECT_EQ(cfg->MK.MKAdresses, (std::vector<std::string>{"a:1", " b:2", "", ""}));
  EXPECT_EQ(cfg->Consul.ReRegisterTime, 1'500'000'000);
  EXPECT_EQ(cfg->Log.Level, -1);
  EXPECT_TRUE(cfg->Consul.Enabled);
}

// A parse error names the field and its type, whereas a missing key is named by its environment
// variable. The two kinds are mixed in field order and not grouped.
TEST(ConfigTest, ParseErrorsAndMissingKeysInOneMessageInFieldOrder) {
  auto env = Complete();
  env.erase("SIPTRANSLATOR_VERSION");
  env["GRPC_PORT"] = "abc";
  env["CONSUL_RE_REGISTER_TIME_SEC"] = "10";
  auto cfg = Build(env);
  ASSERT_FALSE(cfg);
  const std::string& m = cfg.error().Message();
  // Searching backwards from position 0 can match just at the start, so this is a prefix test: the
  // port error must come first, directly after "env: ".
  EXPECT_EQ(m.rfind("env: parse error on field \"Port\" of type \"int64\": ", 0), 0u) << m;
  auto dur = m.find("; parse error on field \"ReRegisterTime\" of type \"time.Duration\": unable to parse duration: ");
  auto ver = m.find("; required environment variable \"SIPTRANSLATOR_VERSION\" is not set");
  ASSERT_NE(dur, std::string::npos) << m;
  ASSERT_NE(ver, std::string::npos) << m;
  EXPECT_LT(dur, ver);
  EXPECT_NE(m.back(), ';');
}

TEST(ConfigTest, FleetSettings) {
  auto cfg = Build(Complete());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Zero is the default for all three, so tests that set nothing get 0 and not a build error.
  EXPECT_EQ(cfg->Fleet.MaxOutputs, 0);
  EXPECT_EQ(cfg->Fleet.MaxCPULoad, 0.0);
  EXPECT_EQ(cfg->Fleet.DrainTimeoutSec, 0);

  struct Case {
    const char* key;
    const char* value;
    std::optional<double> want;  // nullopt: refused with `error`
    const char* error = "";
  };
  // Only plain decimal numbers are taken, with one optional sign and an optional exponent: "85e-2"
  // is 0.85, while infinity, NaN and hex floats are refused as bad syntax. "1e999" is well formed
  // but too large for a double, so it gets the range message instead. The parser applies no limits
  // to the load: -0.5 comes through as it is.
  const Case cases[] = {
      {"MAX_OUTPUTS", "12", 12},
      {"MAX_OUTPUTS", "", 0},
      {"MAX_OUTPUTS", "1.5", std::nullopt, "parse error on field \"MaxOutputs\" of type \"int64\": "
                                           "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"DRAIN_TIMEOUT_SEC", "600", 600},
      {"DRAIN_TIMEOUT_SEC", "10s", std::nullopt, "parse error on field \"DrainTimeoutSec\""},
      {"MAX_CPU_LOAD", "0.85", 0.85},
      {"MAX_CPU_LOAD", "+1", 1},
      {"MAX_CPU_LOAD", "85e-2", 0.85},
      {"MAX_CPU_LOAD", "-0.5", -0.5},
      {"MAX_CPU_LOAD", "", 0},
      {"MAX_CPU_LOAD", "85%", std::nullopt, "parse error on field \"MaxCPULoad\" of type \"float64\": "
                                            "strconv.ParseFloat: parsing \"85%\": invalid syntax"},
      {"MAX_CPU_LOAD", "inf", std::nullopt, "invalid syntax"},
      {"MAX_CPU_LOAD", "nan", std::nullopt, "invalid syntax"},
      {"MAX_CPU_LOAD", "0x1p-1", std::nullopt, "invalid syntax"},
      {"MAX_CPU_LOAD", "++1", std::nullopt, "invalid syntax"},
      {"MAX_CPU_LOAD", "+-1", std::nullopt, "invalid syntax"},
      {"MAX_CPU_LOAD", " 0.5", std::nullopt, "invalid syntax"},
      {"MAX_CPU_LOAD", "1e999", std::nullopt, "strconv.ParseFloat: parsing \"1e999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto env = Complete();
    env[c.key] = c.value;
    auto got = Build(env);
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    if (!c.want) {
      ASSERT_FALSE(got);
      // The expected text may be just a part of the message, so a case can state as much of it as
      // matters.
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // The comparison goes through string_view because comparing the char pointers would compare
    // addresses. Any key not named here falls through to the drain timeout, so a new key in the
    // table needs its own branch.
    const double value = std::string_view(c.key) == "MAX_CPU_LOAD"       ? got->Fleet.MaxCPULoad
                         : std::string_view(c.key) == "MAX_OUTPUTS"      ? static_cast<double>(got->Fleet.MaxOutputs)
                                                                          : static_cast<double>(got->Fleet.DrainTimeoutSec);
    EXPECT_DOUBLE_EQ(value, *c.want);
  }
}

TEST(ConfigTest, BufferAndNackLimits) {
  auto cfg = Build(Complete());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const config::SIPTranslator& d = cfg->SIPTranslator;
  // 64 << 20 is 67108864 bytes.
  EXPECT_EQ(d.VideoBufferMaxBytes, 64 << 20);
  EXPECT_EQ(d.VideoBufferMaxPacketBytes, 12000);
  EXPECT_EQ(d.NackMaxPairs, 1024);
  EXPECT_EQ(d.NackResendBitratePercent, 200);
  EXPECT_EQ(d.NackResendMinBytesPerSec, 262144);
  // A record built in code holds the same.
  const config::SIPTranslator built;
  // Guards against the member initializers and the defaults used when reading the environment
  // drifting apart.
  EXPECT_EQ(built.VideoBufferMaxBytes, d.VideoBufferMaxBytes);
  EXPECT_EQ(built.VideoBufferMaxPacketBytes, d.VideoBufferMaxPacketBytes);
  EXPECT_EQ(built.NackMaxPairs, d.NackMaxPairs);
  EXPECT_EQ(built.NackResendBitratePercent, d.NackResendBitratePercent);
  EXPECT_EQ(built.NackResendMinBytesPerSec, d.NackResendMinBytesPerSec);

  struct Case {
    const char* key;
    const char* value;
    std::optional<int64_t> want;  // nullopt: refused with `error`
    const char* error = "";
  };
  // The limits are inclusive and tested from both sides, as with 2097152 accepted and 2097151
  // refused. An empty value becomes 0 first and is then checked against the range, so it fails for
  // the buffer size but passes for the resend percentage. Text that is not a number, or does not
  // fit the field's width, is reported by the parser before any range check.
  const Case cases[] = {
      {"VIDEO_BUFFER_MAX_BYTES", "2097152", 2097152},
      {"VIDEO_BUFFER_MAX_BYTES", "8589934592", int64_t{8} << 30},  // 64-bit
      {"VIDEO_BUFFER_MAX_BYTES", "2097151", std::nullopt,
       "parse error on field \"VideoBufferMaxBytes\" of type \"int64\": 2097151 is below the least allowed value "
       "2097152"},
      {"VIDEO_BUFFER_MAX_BYTES", "", std::nullopt, "0 is below the least allowed value 2097152"},
      {"VIDEO_BUFFER_MAX_BYTES", "64MiB", std::nullopt, "strconv.ParseInt: parsing \"64MiB\": invalid syntax"},
      {"VIDEO_BUFFER_MAX_PACKET_BYTES", "1200", 1200},
      {"VIDEO_BUFFER_MAX_PACKET_BYTES", "12", 12},
      {"VIDEO_BUFFER_MAX_PACKET_BYTES", "11", std::nullopt, "11 is below the least allowed value 12"},
      {"VIDEO_BUFFER_MAX_PACKET_BYTES", "12001", std::nullopt,
       "parse error on field \"VideoBufferMaxPacketBytes\" of type \"int64\": 12001 is above the largest allowed "
       "value 12000"},
      {"NACK_MAX_PAIRS", "1", 1},
      {"NACK_MAX_PAIRS", "0", std::nullopt, "0 is below the least allowed value 1"},
      {"NACK_MAX_PAIRS", "2147483648", std::nullopt, "value out of range"},  // 32-bit
      {"NACK_RESEND_BITRATE_PERCENT", "0", 0},
      {"NACK_RESEND_BITRATE_PERCENT", "", 0},  // empty is 0, which the range allows
      {"NACK_RESEND_BITRATE_PERCENT", "10000", 10000},
      {"NACK_RESEND_BITRATE_PERCENT", "10001", std::nullopt, "10001 is above the largest allowed value 10000"},
      {"NACK_RESEND_MIN_BYTES_PER_SEC", "1", 1},
      {"NACK_RESEND_MIN_BYTES_PER_SEC", "-1", std::nullopt, "-1 is below the least allowed value 1"},
  };
  for (const auto& c : cases) {
    auto env = Complete();
    env[c.key] = c.value;
    auto got = Build(env);
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    const config::SIPTranslator& v = got->SIPTranslator;
    const std::string_view key = c.key;
    // The last branch takes every key not named above it, so a new key in the table needs a branch
    // of its own.
    const int64_t value = key == "VIDEO_BUFFER_MAX_BYTES"          ? v.VideoBufferMaxBytes
                          : key == "VIDEO_BUFFER_MAX_PACKET_BYTES" ? v.VideoBufferMaxPacketBytes
                          : key == "NACK_MAX_PAIRS"                ? v.NackMaxPairs
                          : key == "NACK_RESEND_BITRATE_PERCENT"   ? v.NackResendBitratePercent
                                                                   : v.NackResendMinBytesPerSec;
    EXPECT_EQ(value, *c.want);
  }

  // Every bad value is reported, in field order, with the other errors.
  auto env = Complete();
  // In the sorted entries NACK_MAX_PAIRS comes before VIDEO_BUFFER_MAX_PACKET_BYTES, yet the
  // packet error must be reported first. The test would fail if errors followed the input order.
  env["NACK_MAX_PAIRS"] = "0";
  env["VIDEO_BUFFER_MAX_PACKET_BYTES"] = "99999";
  env.erase("SIPTRANSLATOR_VERSION");
  auto both = Build(env);
  ASSERT_FALSE(both);
  const std::string& m = both.error().Message();
  const auto packet = m.find("\"VideoBufferMaxPacketBytes\"");
  const auto pairs = m.find("\"NackMaxPairs\"");
  const auto version = m.find("\"SIPTRANSLATOR_VERSION\"");
  // The positions are checked for npos first; npos is the largest value, so a missing last entry
  // would otherwise satisfy the order checks.
  ASSERT_NE(packet, std::string::npos) << m;
  ASSERT_NE(pairs, std::string::npos) << m;
  ASSERT_NE(version, std::string::npos) << m;
  EXPECT_LT(packet, pairs);
  EXPECT_LT(pairs, version);
}

TEST(ConfigTest, StrictSourceSetting) {
  struct Case {
    std::optional<const char*> value;  // nullopt: not set
    std::optional<bool> want;          // nullopt: refused
  };
  // Unset and empty both give false here, the first through the default and the second through the
  // zero value. Words such as "yes" and "on" are refused, not read as false.
  const Case cases[] = {
      {std::nullopt, false}, {"true", true}, {"1", true}, {"T", true},  {"false", false},
      {"0", false},          {"", false},    {"yes", std::nullopt},     {"on", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    auto env = Complete();
    if (c.value) env["RTP_STRICT_SOURCE"] = *c.value;
    auto cfg = Build(env);
    if (!c.want) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message().rfind("env: parse error on field \"RTPStrictSource\" of type \"bool\": ", 0), 0u)
          << cfg.error().Message();
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->SIPTranslator.RTPStrictSource, *c.want);
  }
}

// Both builds get the same entries, so a differing ID shows that it is made anew per build and
// that neither of the two variables set here can fix it.
TEST(ConfigTest, ServiceNodeIDIsFreshVersion4UUID) {
  auto env = Complete();
  env["ServiceNodeID"] = "fixed";
  env["SERVICE_NODE_ID"] = "fixed";
  auto a = Build(env);
  auto b = Build(env);
  ASSERT_TRUE(a && b);
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits. The digits are lower-case.
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(a->ServiceNodeID, uuid)) << a->ServiceNodeID;
  EXPECT_NE(a->ServiceNodeID, b->ServiceNodeID);
}

TEST(StrconvTest, Durations) {
  using config::strconv::ParseDuration;
  struct Case {
    const char* text;
    int64_t ns;
  };
  // Parts add up, and one sign covers the whole: "2h45m" is 9900 seconds and "-1.5h" is minus
  // 5400. Digits may be missing on one side of the point. Microseconds can be written "us" or with
  // the micro sign, given here as its two UTF-8 bytes.
  const Case ok[] = {{"0", 0},           {"10s", 10'000'000'000},  {"-1.5h", -5'400'000'000'000},
                     {"1us", 1000},      {"1\xC2\xB5s", 1000},     {"2h45m", 9'900'000'000'000},
                     {".5s", 500'000'000}, {"1.s", 1'000'000'000}, {"+3ns", 3}};
  for (const auto& c : ok) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r) << c.text << " " << r.error().Message();
    EXPECT_EQ(*r, c.ns) << c.text;
  }
  // These fail for having no number, no unit, an unknown unit, a lone sign or point, or a second
  // point. 9999999999 hours is well formed but about 3.6e22 ns, far beyond the 9.2e18 that 64 bits
  // can hold, and must be refused instead of wrapping round.
  for (const char* bad : {"", "s", "1", "1x", ".s", "-", "9999999999h", "1.2.3s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

}  // namespace
