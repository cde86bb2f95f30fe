#pragma once

// Helpers of the whole-service reliability tests: a port range reserved
// among concurrently running tests, the stand-in transcoder's settings and
// reports, receivers that account for every relayed datagram, and what
// /proc and /metrics tell about the running service.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proc.h"
#include "sanitized.h"
#include "service.h"
#include "temp_dir.h"
#include "udp.h"
#include "wait.h"

// Status checks that tell the status when they fail.
#define ASSERT_OK(expr)                                                                   \
  do {                                                                                    \
    const grpc::Status st_ = (expr);                                                      \
    ASSERT_TRUE(st_.ok()) << static_cast<int>(st_.error_code()) << " " << st_.error_message(); \
  } while (0)
#define EXPECT_OK(expr)                                                                   \
  do {                                                                                    \
    const grpc::Status st_ = (expr);                                                      \
    EXPECT_TRUE(st_.ok()) << static_cast<int>(st_.error_code()) << " " << st_.error_message(); \
  } while (0)

namespace reliability {

using testsupport::kSanitized;
using testsupport::CountFds;
using testsupport::CountThreads;
using testsupport::FdTargets;
using testsupport::PortBlock;
using testsupport::TempDir;
using testsupport::WaitUntil;

// The stand-in transcoder program (tools/stub-transcoder).
std::string StubPath();

struct StubSettings {
  std::string mode = "normal";     // normal | crash | mute
  std::string shutdown = "ok";     // ok | refuse
  int pps = 50;
  std::string dir;                 // stop file and reports; empty for none
};

// Service settings that run the stand-in transcoder through the local
// container manager.
std::map<std::string, std::string> StubEnv(const StubSettings& s);

// What a stand-in transcoder reported once it stopped sending.
struct StubReport {
  uint64_t sent = 0;
  uint64_t keyframes = 0;
  int64_t bitrate = 0;
  pid_t pid = 0;
};
std::optional<StubReport> ReadReport(const std::string& dir, uint64_t stream_id);
// Makes every stand-in transcoder of `dir` stop sending and report.
void StopSending(const std::string& dir);

// Accounts for every datagram arriving at one UDP socket, per stand-in
// transcoder run (stream ID in the payload).
class Receiver {
 public:
  // Bound to 127.0.0.1, or to every address when `any_address` (then any
  // 127.x.y.z address reaches it). `keep_bytes` keeps the first copy of each
  // packet so that later copies (NACK re-sends) are compared byte for byte.
  explicit Receiver(bool any_address = false, bool keep_bytes = false);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  struct Stream {
    uint64_t datagrams = 0;
    std::set<uint32_t> counts;  // packet counts seen
    uint64_t duplicates = 0;    // datagrams whose count was seen before
    uint64_t mismatched = 0;    // duplicates that differ from the first copy
    std::map<uint32_t, std::string> first;  // only with keep_bytes
  };
  // Stream IDs seen so far.
  std::vector<uint64_t> StreamIDs() const;
  std::optional<Stream> Get(uint64_t stream_id) const;
  uint64_t Datagrams() const { return datagrams_.load(); }
  uint64_t Foreign() const { return foreign_.load(); }
  // Datagrams the kernel dropped at this receiver's socket (its buffer full).
  uint64_t KernelDrops() const;
  // Waits until one stream has delivered at least `n` distinct packets.
  std::optional<uint64_t> WaitForStream(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the stream's distinct packets are exactly 0..sent-1.
  bool WaitComplete(uint64_t stream_id, uint64_t sent, std::chrono::milliseconds timeout) const;

 private:
  void run();
  testsupport::UdpSocket socket_;
  uint16_t port_ = 0;
  const bool keep_bytes_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> datagrams_{0};
  std::atomic<uint64_t> foreign_{0};
  mutable std::mutex mu_;
  std::map<uint64_t, Stream> streams_;  // guarded by mu_
  std::thread thread_;
};

// Descriptors and threads of a process, to compare before and after.
struct Snapshot {
  int fds = 0;
  int threads = 0;
};
Snapshot Take(pid_t pid);

// sip_translators_count per event_id from /metrics on 127.0.0.1:http_port;
// nullopt when the scrape fails.
std::optional<std::map<std::string, double>> TranslatorGauge(int http_port);
// Whether every series of the gauge is 0.
bool GaugeAllZero(int http_port);
// Whether /metrics still shows relay series of an output whose ID starts with
// `output_prefix` (true as well when the scrape fails).
bool RelaySeriesOf(int http_port, const std::string& output_prefix);
// The service's siptranslator_relay_* lines of one output, for a failure
// message that tells where datagrams went missing.
std::string RelayLinesOf(int http_port, const std::string& output_id);
// The value of one output's series of a siptranslator_relay_* family
// ("siptranslator_relay_datagrams_total"); nullopt when the scrape fails or
// the series is absent.
std::optional<double> RelayValue(int http_port, const std::string& family, const std::string& output_id);

// Process IDs of the stand-in transcoders below the service.
std::vector<pid_t> StubPids(const testsupport::Service& svc);

// Adds outputs (fresh IDs, with `prefix`) until the allocator refuses; removes
// them again and waits until their containers and relays are gone. Returns how many fitted,
// or -1 when an answer was neither OK nor the allocator's refusal.
int FillAndEmpty(testsupport::Service& svc, const std::string& prefix, std::string* problem);

}  // namespace reliability
