#pragma once

// Helpers for tests that run real processes and servers: child processes,
// free ports, temporary folders and a Prometheus server on loopback.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "common/error.h"

namespace testsupport {

// A TCP port that was free on every local address a moment ago.
int FreeTcpPort();

// Polls `pred` until it holds or the deadline passes; returns its last result.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(50));

std::string ReadFile(const std::string& path);

// A fresh folder under TMPDIR, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A child process with standard output and error written to files. Killed
// (SIGKILL) and reaped on destruction when still running.
class Subprocess {
 public:
  // env: the child's whole environment ("KEY=VALUE").
  static common::Result<std::unique_ptr<Subprocess>> Spawn(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& env,
                                                            const std::string& stdout_path,
                                                            const std::string& stderr_path);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (or 128 + signal) once it ended within the timeout.
  common::Result<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const { return ReadFile(stdout_path_); }
  std::string Stderr() const { return ReadFile(stderr_path_); }

 private:
  Subprocess(pid_t pid, std::string out, std::string err)
      : pid_(pid), stdout_path_(std::move(out)), stderr_path_(std::move(err)) {}
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
  std::string stdout_path_;
  std::string stderr_path_;
};

// Parses JSON into a protobuf Value.
common::Result<google::protobuf::Value> ParseJson(const std::string& text);

// A Prometheus server on 127.0.0.1 scraping the targets every second.
class PrometheusServer {
 public:
  // Skips nothing itself: fails when the prometheus binary is missing or does
  // not become ready.
  static common::Result<std::unique_ptr<PrometheusServer>> Start(const std::vector<std::string>& targets);
  ~PrometheusServer();

  // GET /api/v1/query?query=expr: the "data.result" array.
  common::Result<google::protobuf::Value> Query(const std::string& expr) const;
  // GET /api/v1/targets: the "data.activeTargets" array.
  common::Result<google::protobuf::Value> ActiveTargets() const;
  std::string Logs() const;

 private:
  PrometheusServer() = default;
  common::Result<google::protobuf::Value> get(const std::string& path_and_query, const std::string& member) const;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Subprocess> proc_;
  int port_ = 0;
};

// The value of a sample of a Prometheus query result entry as a double.
double SampleValue(const google::protobuf::Value& entry);
// A label of a query result entry ("" when absent).
std::string SampleLabel(const google::protobuf::Value& entry, const std::string& name);

}  // namespace testsupport
