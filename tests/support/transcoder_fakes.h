#pragma once

// Peers of the transcoder tests: log capture, a real transcoder control
// server, and where the programs under test are.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "logger/logger.h"
#include "ports.h"
#include "proc.h"
#include "temp_dir.h"
#include "wait.h"
#include "siptranslator/siptranslator.pb.h"
#include "transcoder/container_handler.h"
#include "transcoder/transcoder.grpc.pb.h"

namespace transcodertest {

// Stops the handler and returns once its stop's steps have ended (a minute
// at most); false when they did not end in time.
bool StopAndWait(const std::shared_ptr<transcoder::TransHandler>& h,
                 std::optional<common::Error> reason = std::nullopt);

// Collects the message of every log line.
class LogCapture : public logger::Sink {
 public:
  common::Result<void> Write(std::string_view line) override;

  logger::Logger Logger() { return logger::NewLoggerForSinks(-1, {shared()}); }
  std::vector<std::string> Messages() const;
  std::vector<std::string> RawLines() const;
  // Messages containing `text`.
  size_t Count(const std::string& text) const;
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::string Dump() const;

  void SetSelf(std::shared_ptr<LogCapture> self) { self_ = self; }

 private:
  std::shared_ptr<LogCapture> shared() { return self_.lock(); }
  std::weak_ptr<LogCapture> self_;
  mutable std::mutex mu_;
  std::vector<std::string> raw_;   // guarded by mu_
  std::vector<std::string> msgs_;  // guarded by mu_
};
std::shared_ptr<LogCapture> NewLogCapture();

// A real transcoder.Transcoder server on 127.0.0.1 (port 0) that records calls.
class FakeTranscoder final : public transcoder::Transcoder::Service {
 public:
  FakeTranscoder();
  ~FakeTranscoder() override;
  int Port() const { return port_; }

  std::atomic<int> pings{0}, keyFrames{0}, shutdowns{0};
  std::vector<int32_t> bitrates() const;
  std::vector<transcoder::SetVideoOutputParamsRequest> videoParams() const;
  std::atomic<int> pingDelayMs{0};

  grpc::Status RequestKeyFrame(grpc::ServerContext*, const google::protobuf::Empty*,
                               google::protobuf::Empty*) override;
  grpc::Status SetVideoOutputParams(grpc::ServerContext*, const transcoder::SetVideoOutputParamsRequest*,
                                    transcoder::SetVideoOutputParamsResponse*) override;
  grpc::Status SetBitrate(grpc::ServerContext*, const transcoder::SetBitrateRequest*,
                          google::protobuf::Empty*) override;
  grpc::Status Ping(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override;
  grpc::Status Shutdown(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override;

 private:
  mutable std::mutex mu_;
  std::vector<int32_t> bitrates_;                                  // guarded by mu_
  std::vector<transcoder::SetVideoOutputParamsRequest> params_;    // guarded by mu_
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// An output quality.
siptranslator::Quality MakeQuality(int32_t width, int32_t height, int32_t kbit, int32_t fps);

// The NUL-separated parts of `s` (an environ or cmdline file).
std::vector<std::string> SplitNul(const std::string& s);

using testsupport::Alive;
using testsupport::Descendants;
using testsupport::FileExists;
using testsupport::FreeTcpPort;
using testsupport::ProcFile;
using testsupport::ProcInfo;
using testsupport::Processes;
using testsupport::ReadFile;
using testsupport::TcpPortFree;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// Build products.
std::string LocalCtrPath();
std::string TranscoderToolPath();
std::string FakeManagerPath();

}  // namespace transcodertest

