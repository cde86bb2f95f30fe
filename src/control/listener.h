#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/security/server_credentials.h>

#include "common/error.h"
#include "config/config.h"

namespace control {

// Where and how the control port listens.
struct Listener {
  std::string address;  // as gRPC takes it: "[::]:9090" (every address), "127.0.0.1:9090", "[::1]:9090"
  std::string shown;    // as logs show it: ":9090" for every address, else `address`
  // Plaintext, or TLS that serves only clients with a certificate of
  // GRPC_TLS_CLIENT_CA.
  std::shared_ptr<grpc::ServerCredentials> credentials;
};

// From GRPC_PORT, GRPC_LISTEN_ADDR and GRPC_TLS_CERT/_KEY/_CLIENT_CA, whose
// files are read and checked here (a certificate chain, the private key of its
// first certificate, at least one authority). The error names the setting.
common::Result<Listener> NewListener(const config::Config& cfg);

// The listening TCP sockets this process holds on `port` (those the gRPC
// server opened), found by looking at every open descriptor.
std::vector<int> ListeningSockets(int port);

// Connections that wait in the accept queues of `fds` and that nobody has
// accepted yet; -1 when a queue cannot be read.
int64_t AcceptQueueLength(const std::vector<int>& fds);

// Opens a connection to the first of `fds` (over loopback where it listens
// on every address), so that a listener that no longer accepts shows a
// waiting connection while the caller keeps it open. The descriptor, or -1
// with errno set (EMFILE: fewer than a few descriptors free, when none is
// made: its accept would take the last ones).
int ConnectProbe(const std::vector<int>& fds);

// Closes a probe with a reset, so that neither side keeps a closing connection.
void CloseProbe(int fd);

}  // namespace control
