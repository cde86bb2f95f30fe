#pragma once

// Shared helpers of the transcoder tests: log capture, a real transcoder
// control server, temporary directories and process inspection.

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
#include "transcoder/transcoder.grpc.pb.h"

namespace transcodertest {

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

// A temporary directory removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, bool executable = false);
std::vector<std::string> SplitNul(const std::string& s);
std::vector<std::string> OurEnvironment();

int FreeTcpPort();
bool TcpPortFree(int port);

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Processes of this host: pid -> (parent pid, start time).
struct ProcInfo {
  pid_t ppid = 0;
  unsigned long long start = 0;
};
std::map<pid_t, ProcInfo> Processes();
// Every live descendant of `root`, with its start time.
std::map<pid_t, unsigned long long> Descendants(pid_t root);
// True while `pid` with that start time exists and is not a zombie.
bool Alive(pid_t pid, unsigned long long start);
std::string ProcFile(pid_t pid, const std::string& name);  // "" when unreadable
int ThreadCount();

// Build products.
std::string LocalCtrPath();
std::string TranscoderToolPath();
std::string FakeManagerPath();

}  // namespace transcodertest

namespace transcodertest {

// A finished command.
struct CommandResult {
  int code = -1;  // exit status, 128+N for signal N, -1 when still running at the timeout (then killed)
  std::string out, err;
};
// Runs argv with exactly `env`, stdin from /dev/null, and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A background command; the destructor kills (SIGKILL) and reaps it if needed.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Background();
  pid_t Pid() const { return pid_; }
  // Exit code as RunCommand reports it, or nullopt at the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

}  // namespace transcodertest
