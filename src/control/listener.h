#pragma once

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace control
