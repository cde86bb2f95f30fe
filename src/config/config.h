#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "netaddr/ip_addr.h"

namespace config {

struct HTTP {
  int64_t Port = 0;              // HTTP_PORT
  int64_t PprofPort = 0;         // PPROF_PORT
  std::string ListenAddr;        // HTTP_LISTEN_ADDR (empty: every address)
  std::string PprofListenAddr;   // PPROF_LISTEN_ADDR (empty: every IPv4 address)
};

struct GRPC {
  int64_t Port = 0;               // GRPC_PORT
  int64_t DefaultTimeoutSec = 0;  // GRPC_DEFAULT_TIMEOUT_SEC (default 5)
  std::string ListenAddr;         // GRPC_LISTEN_ADDR (empty: every address)
  // The control port's TLS: its certificate chain and key, and the
  // authorities its clients' certificates must chain to; PEM file paths,
  // all three or none (plaintext).
  std::string TLSCert;      // GRPC_TLS_CERT
  std::string TLSKey;       // GRPC_TLS_KEY
  std::string TLSClientCA;  // GRPC_TLS_CLIENT_CA
  // Secret: the bearer token the admin calls must carry; empty: none needed.
  std::string AdminToken;   // ADMIN_TOKEN
  // Bounds of what one peer can hold on the control port.
  int64_t MaxConcurrentStreams = 0;  // GRPC_MAX_CONCURRENT_STREAMS (default 100): calls at once per connection
  int64_t MaxConnectionIdleSec = 0;  // GRPC_MAX_CONNECTION_IDLE_SEC (default 300): close a connection idle so long
  int64_t MaxThreads = 0;            // GRPC_MAX_THREADS (default 1000): threads serving calls at once
  int64_t MaxMemoryMB = 0;           // GRPC_MAX_MEMORY_MB (default 256): what the connections may hold
};

struct Log {
  int64_t Level = 0;  // LOG_LEVEL
  std::string UDP;    // LOG_UDP
};

struct Front {
  std::string RecordURL;  // FRONT_RECORD_URL
};

struct Transcoder {
  std::string ContainerName;        // TRANSCODER_CONTAINER_NAME
  int64_t MinPort = 0;              // TRANSCODER_MIN_PORT
  int64_t MaxPort = 0;              // TRANSCODER_MAX_PORT
  int64_t PingTimeSec = 0;          // PING_TIME_SEC
  std::string ContainerManager;     // CONTAINER_MANAGER
  std::string ContainerExtraFlags;  // CONTAINER_EXTRA_FLAGS
  config::Front Front;
};

// The settings checked against a range start at their defaults, so that a
// record built in code is valid as it stands.
struct SIPTranslator {
  int64_t VideoSampleRate = 0;           // VIDEO_SAMPLE_RATE (90000)
  int64_t AudioSampleRate = 0;           // AUDIO_SAMPLE_RATE (48000)
  int64_t AudioChannels = 0;             // AUDIO_CHANNELS (2)
  int64_t MaxPingTimeSec = 0;            // SIP_TRANSLATOR_MAX_PING_TIME_SEC (30)
  int64_t VideoBufferSizeMs = 0;         // VIDEO_BUFFER_SIZE_MS (30000)
  // VIDEO_BUFFER_MAX_BYTES: memory of one output's retransmission buffer, at least 2 MiB.
  int64_t VideoBufferMaxBytes = int64_t{64} << 20;
  // VIDEO_BUFFER_MAX_PACKET_BYTES: longer datagrams are relayed but not stored; 12 to 12000.
  int64_t VideoBufferMaxPacketBytes = 12000;
  int64_t RegulativePLIIntervalMs = 0;   // REGULATIVE_PLI_INTERVAL_MS (1000)
  int64_t RegulativeNackIntervalMs = 0;  // REGULATIVE_NACK_INTERVAL_MS (100)
  int64_t NackMaxPairs = 1024;           // NACK_MAX_PAIRS: pairs one NACK request may name, at least 1
  // NACK_RESEND_BITRATE_PERCENT: an output's re-send budget per second, in
  // percent of its bitrate; 0 to 10000.
  int64_t NackResendBitratePercent = 200;
  // NACK_RESEND_MIN_BYTES_PER_SEC: the least re-send budget, for outputs of a
  // low or unknown bitrate; at least 1.
  int64_t NackResendMinBytesPerSec = 262144;
  int64_t RelayThreads = 0;              // RELAY_THREADS (0: one per usable CPU)
  bool RTPStrictSource = false;          // RTP_STRICT_SOURCE: relay only the transcoder's SSRC and sender
};

struct Network {
  netaddr::IPAddr Addr;             // filled in by the process entry
  std::string InterfaceName;        // NET_INTERFACE_NAME
  int64_t InterfaceAddrIndex = 0;   // NET_INTERFACE_ADDR_INDEX
  bool UseNetInterfaceListeners = false;  // USE_NET_INTERFACE_LISTENERS
};

struct CAPI {
  std::vector<std::string> Addresses;  // CAPI_GW_ADDRESSES
  bool UseTLS = false;                 // CAPI_GW_USE_TLS
  std::string CACert;                  // CAPI_GW_CA_CERT
  std::string ClientCert;              // CAPI_GW_CLIENT_CERT
  std::string ClientKey;               // CAPI_GW_CLIENT_KEY
  bool InsecureSkipVerify = false;     // CAPI_GW_INSECURE_SKIP_VERIFY
  std::string CookieName;              // COOKIE_NAME ("vc-refresh-token")
  std::string CookieDomain;            // COOKIE_DOMAIN
};

struct MK {
  std::vector<std::string> MKAdresses;  // MK_GW_ADDRESSES
  bool MKUseTLS = false;                // MK_GW_USE_TLS
  std::string MKCACert;                 // MK_GW_CA_CERT
  std::string MKClientCert;             // MK_GW_CLIENT_CERT
  std::string MKClientKey;              // MK_GW_CLIENT_KEY
  bool MKInsecureSkipVerify = false;    // MK_GW_INSECURE_SKIP_VERIFY
};

struct Consul {
  bool Enabled = false;              // CONSUL_ENABLED
  std::string AgentHTTPADDR;         // CONSUL_AGENT_HTTP_ADDR
  std::string Token;                 // CONSUL_TOKEN
  std::string ServiceGroup;          // CONSUL_SERVICE_GROUP
  std::string ServiceCheckProtocol;  // CONSUL_SERVICE_CHECK_PROTOCOL
  std::string ServiceCheckEndpoint;  // CONSUL_SERVICE_CHECK_ENDPOINT
  int64_t ReRegisterTime = 0;        // CONSUL_RE_REGISTER_TIME_SEC, nanoseconds ("10s")
  bool InsecureSkipVerify = false;   // CONSUL_INSECURE_SKIP_VERIFY
};

struct Fleet {
  int64_t MaxOutputs = 0;       // MAX_OUTPUTS (0: no limit)
  double MaxCPULoad = 0;        // MAX_CPU_LOAD, share of the usable CPUs' time (0: off)
  int64_t DrainTimeoutSec = 0;  // DRAIN_TIMEOUT_SEC (0: wait for the last output)
};

// The service's settings, built once at start from the environment and
// read-only afterwards.
struct Config {
  config::HTTP HTTP;
  config::GRPC GRPC;
  config::Log Log;
  config::Transcoder Transcoder;
  config::SIPTranslator SIPTranslator;
  config::Network Network;
  config::CAPI CAPI;
  config::MK MK;
  config::Consul Consul;
  config::Fleet Fleet;
  std::string Host;            // SIPTRANSLATOR_HOST
  std::string ServiceNodeID;   // fresh version-4 UUID per start
  std::string ServiceVersion;  // SIPTRANSLATOR_VERSION
  std::string Organization;    // ORGANIZATION
};

// Builds the record from the process environment; the error lists every
// missing or malformed variable, in field order.
common::Result<Config> NewConfig();

// The same from an explicit environment ("KEY=VALUE" entries).
common::Result<Config> NewConfigFromEnv(const std::vector<std::string>& environ_entries);

// A fresh random version-4 UUID in canonical lower-case text form.
common::Result<std::string> NewUUID();

}  // namespace config
