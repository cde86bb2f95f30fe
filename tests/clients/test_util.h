#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clients/media_controller.h"
#include "common/completion_loop.h"
#include "config/config.h"
#include "temp_dir.h"

namespace clients_test {

using testsupport::TempDir;

// A loopback TCP port that refuses connections: bound, never listening, and
// held for the life of the object so that nothing else takes it.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~DeadPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;

  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A configuration with plaintext clients of these addresses.
inline config::Config ConfigFor(std::vector<std::string> capi, std::vector<std::string> mk, int64_t timeout_sec = 5) {
  config::Config cfg;
  cfg.CAPI.Addresses = std::move(capi);
  cfg.MK.MKAdresses = std::move(mk);
  cfg.GRPC.DefaultTimeoutSec = timeout_sec;
  return cfg;
}

// A media-controller client of `cfg` whose asynchronous calls complete on a
// loop of its own, which lives as long as the client.
inline common::Result<clients::MK> NewMK(const config::Config& cfg) {
  auto calls = common::CompletionLoop::Start();
  if (!calls) return std::unexpected(calls.error());
  return clients::NewMKClient(cfg, *calls);
}

// The asynchronous removal, waited for.
inline common::Result<void> Remove(const clients::MK& mk, const std::string& event_id, const std::string& output_id) {
  auto done = std::make_shared<std::promise<common::Result<void>>>();
  auto result = done->get_future();
  mk.RemoveSipTransaltorAsync(event_id, output_id, [done](common::Result<void> r) { done->set_value(std::move(r)); });
  return result.get();
}

}  // namespace clients_test
