#pragma once

// The service under benchmark: the stand-in platform, the service itself with
// the local container manager and the stand-in transcoder (stub-transcoder),
// a control client and a reader of its metrics. Every process is stopped by
// the destructor.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "bench_util.h"
#include "siptranslator/siptranslator.grpc.pb.h"

namespace httplib {
class Client;
}
namespace testsupport {
class PortBlock;
}

namespace bench {

// Where the programs are: compiled-in paths of this build tree, overridable
// with --build-dir (the tree holding siptranslator, fake-platform, the
// container manager and tools/stub-transcoder/stub-transcoder), and --service,
// --transcoder and --forwarder for those three programs alone (--service
// compares two builds of the service under the same harness).
struct Programs {
  std::string service;
  std::string platform;
  std::string containerManager;
  std::string transcoder;
  std::string forwarder;
  static Programs FromFlags(const Flags& flags);
};

struct ServiceOptions {
  Programs programs;
  // What every stand-in transcoder sends (0 packets/s: nothing).
  int64_t ratePps = 300;
  int64_t framesPerSecond = 30;
  int64_t packetBytes = 1200;
  // Service settings added to (or replacing) the defaults below.
  std::map<std::string, std::string> env;
  // Ports the service may hand out (four per output: two start ports, step
  // 2), a block bindable for TCP and UDP when chosen and held against the
  // tests and other benchmarks for the service's life.
  int portRange = 400;
  // Whether outputs added through the harness get SetOutputLive every 5 s
  // (off when the service is told to wait for pings far longer).
  bool keepAlive = true;
};

// What a stand-in transcoder wrote when it started.
struct TranscoderReport {
  std::string file;
  Address rtpDestination;  // the relay's listen address
  uint32_t ssrc = 0;
  pid_t pid = 0;
};

class Service {
 public:
  // Starts the platform and the service and waits until the control port
  // answers; ends the program when that fails.
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t Pid() const { return service_->Pid(); }
  const std::string& LogPath() const { return logPath_; }
  uint16_t GrpcPort() const { return grpcPort_; }
  uint16_t HttpPort() const { return httpPort_; }
  // TRANSCODER_MIN_PORT: outputs added one at a time into an empty service
  // get MinPort() + 4k (control) and MinPort() + 4k + 2 (video).
  int MinPort() const { return minPort_; }

  // The text of /metrics over one kept-alive connection (not for
  // concurrent use); nullopt when the service did not answer 200.
  std::optional<std::string> Metrics();
  siptranslator::Siptranslator::Stub& Stub() { return *stub_; }

  // Control calls with a 30 s deadline (generous: the machine may be loaded).
  // `elapsedNs` gets the call's duration.
  // Outputs added here are kept alive with SetOutputLive every 5 s until removed.
  grpc::Status AddOutput(const std::string& eventId, const std::string& outputId, const Address& videoAddr,
                         int64_t* elapsedNs = nullptr);
  grpc::Status RemoveOutput(const std::string& eventId, const std::string& outputId, int64_t* elapsedNs = nullptr);
  grpc::Status SetOutputLive(const std::string& eventId, const std::string& outputId, int64_t* elapsedNs = nullptr);
  grpc::Status RequestKeyFrame(const std::string& eventId, const std::string& outputId, int64_t* elapsedNs = nullptr);
  grpc::Status SetBitrate(const std::string& eventId, const std::string& outputId, int32_t bitrate,
                          int64_t* elapsedNs = nullptr);
  grpc::Status RequestNack(const std::string& outputId, uint16_t seq, uint16_t mask, int64_t* elapsedNs = nullptr);
  grpc::Status SetVideoOutputParams(int64_t* elapsedNs = nullptr);

  // Adds an output towards `sink` and waits up to `timeout` for its
  // transcoder's report; returns where that transcoder sends, the relay's
  // listen address. Ends the program (keeping the logs) when either fails.
  Address AddRelayOutput(const std::string& eventId, const std::string& outputId, const Address& sink,
                         std::chrono::milliseconds timeout);

  // Report files written so far by the transcoders of this service.
  std::set<std::string> ReportFiles() const;
  // Waits for a report file not in `known`.
  std::optional<TranscoderReport> WaitForNewReport(const std::set<std::string>& known,
                                                   std::chrono::milliseconds timeout) const;

  // SIGTERM, then waits for the exit; returns the exit status (nullopt: killed
  // after the timeout). `elapsedNs` gets the time from just before the signal
  // to the exit seen (the control channel is closed before).
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(60), int64_t* elapsedNs = nullptr);
  // Keeps the log folder when the benchmark failed.
  void KeepLogs() { dir_.Keep(); }

 private:
  void keepAlive();

  ServiceOptions options_;
  TempDir dir_;
  std::string reportDir_;
  std::string logPath_;
  uint16_t grpcPort_ = 0;
  uint16_t httpPort_ = 0;
  int minPort_ = 0;
  std::unique_ptr<testsupport::PortBlock> ports_;
  std::unique_ptr<httplib::Client> http_;
  std::unique_ptr<Process> platform_;
  std::unique_ptr<Process> service_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<siptranslator::Siptranslator::Stub> stub_;
  std::mutex liveMu_;
  std::condition_variable liveCv_;
  std::set<std::pair<std::string, std::string>> live_;  // (event, output); guarded by liveMu_
  bool stopping_ = false;                               // guarded by liveMu_
  std::thread keepAlive_;
};

}  // namespace bench
