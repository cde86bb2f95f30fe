#pragma once

// The whole service as a child process, with its stand-in platform and a
// gRPC stub of its control service.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "platform/fake_platform.h"
#include "child.h"
#include "ports.h"
#include "proc.h"
#include "udp.h"
#include "siptranslator/siptranslator.grpc.pb.h"

namespace testsupport {

// The build directory: SIPTRANSLATOR_BUILD_DIR, else the one this library was built in.
std::string BuildDir();

// A minimal valid environment for the service (Consul off, platform on unused ports).
std::map<std::string, std::string> BaseServiceEnv();

// The service with its platform, started per test.
class Service {
 public:
  struct Options {
    // Environment on top of the defaults below.
    std::map<std::string, std::string> overrides;
    // Whether the stand-in platform runs from the start. Without it the
    // service is still pointed at a reserved address where StartPlatform()
    // brings it up later.
    bool start_platform = true;
    // A command the service is started through, with the service's own
    // command line as its last arguments (taskset, a wrapper that enters a
    // cgroup first); it must exec the service in its own process.
    std::vector<std::string> launcher;
  };

  // Defaults: the stand-in platform, the local container manager with the
  // reference transcoder on a test source, PING_TIME_SEC 1, debug logs and
  // room for exactly one translator (TRANSCODER_MAX_PORT = min + 3). Ports
  // come from a reserved block of 100: the transcoder range from its start,
  // GRPC_PORT, HTTP_PORT and PPROF_PORT at +90..+92, the platform at +93.
  explicit Service(std::map<std::string, std::string> overrides = {});
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // (Re)starts the stand-in platform on the address the service uses.
  void StartPlatform();
  // Stops it; calls then find nobody listening.
  void StopPlatform();

  template <typename Req>
  grpc::Status Call(grpc::Status (siptranslator::Siptranslator::Stub::*method)(grpc::ClientContext*, const Req&,
                                                                              google::protobuf::Empty*),
                    const Req& req, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    google::protobuf::Empty resp;
    return (stub.get()->*method)(&ctx, req, &resp);
  }

  grpc::Status Add(const std::string& id, const std::string& addr,
                   siptranslator::VideoCodec codec = siptranslator::H264);
  static siptranslator::AddOutputRequest AddRequest(const std::string& id, const std::string& addr,
                                                    siptranslator::VideoCodec codec = siptranslator::H264);
  grpc::Status Remove(const std::string& id);

  // Every process below the service.
  std::set<pid_t> Descendants() const;

  bool LogHas(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::unique_ptr<PortBlock> ports;
  std::unique_ptr<platform::FakePlatform> platform;
  std::string platform_address;  // host:port the service calls
  std::map<std::string, std::string> env;
  std::unique_ptr<Child> child;
  std::unique_ptr<siptranslator::Siptranslator::Stub> stub;
};

}  // namespace testsupport
