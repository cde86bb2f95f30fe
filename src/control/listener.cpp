#include "control/listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include <fmt/ranges.h>
#include <grpcpp/security/server_credentials.h>

#include "netaddr/listen_addr.h"
#include "tls/pem.h"

namespace control {
namespace {

// Far above any certificate bundle; a setting naming a huge file is a mistake.
constexpr size_t kMaxPemBytes = 1 << 20;

common::Result<std::string> readPem(std::string_view key, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Failf("{} {}: {}", key, path, std::strerror(errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return common::Failf("{} {}: {}", key, path, std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxPemBytes) {
      ::close(fd);
      return common::Failf("{} {}: larger than {} bytes", key, path, kMaxPemBytes);
    }
  }
  ::close(fd);
  return data;
}

common::Result<std::shared_ptr<grpc::ServerCredentials>> tlsCredentials(const config::GRPC& g) {
  auto cert = readPem("GRPC_TLS_CERT", g.TLSCert);
  if (!cert) return std::unexpected(cert.error());
  auto key = readPem("GRPC_TLS_KEY", g.TLSKey);
  if (!key) return std::unexpected(key.error());
  auto ca = readPem("GRPC_TLS_CLIENT_CA", g.TLSClientCA);
  if (!ca) return std::unexpected(ca.error());

  // The library would only find these faults at the first handshake, or
  // fail the listen without saying why.
  // No pass phrase is ever asked for: the service has nobody to ask.
  const auto chain = tls::ParseCertificates(*cert, tls::CertificateBlocks::kX509);
  if (chain.empty()) return common::Failf("GRPC_TLS_CERT {}: no PEM certificate in it", g.TLSCert);
  const tls::PkeyPtr pkey = tls::ParsePrivateKey(*key, tls::PassPhrase::kNone);
  if (!pkey) return common::Failf("GRPC_TLS_KEY {}: no unencrypted PEM private key in it", g.TLSKey);
  if (!tls::KeyMatchesCertificate(chain.front().get(), pkey.get())) {
    return common::Failf("GRPC_TLS_KEY {} is not the key of the certificate in GRPC_TLS_CERT {}", g.TLSKey, g.TLSCert);
  }
  if (tls::ParseCertificates(*ca, tls::CertificateBlocks::kX509).empty()) return common::Failf("GRPC_TLS_CLIENT_CA {}: no PEM certificate in it", g.TLSClientCA);

  grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = std::move(*ca);
  options.pem_key_cert_pairs.push_back({std::move(*key), std::move(*cert)});
  return grpc::SslServerCredentials(options);
}

}  // namespace

common::Result<Listener> NewListener(const config::Config& cfg) {
  const config::GRPC& g = cfg.GRPC;
  auto host = netaddr::ParseListenHost("GRPC_LISTEN_ADDR", g.ListenAddr);
  if (!host) return std::unexpected(host.error());
  Listener l;
  l.address = netaddr::JoinHostPort(host->empty() ? "::" : *host, g.Port);
  l.shown = host->empty() ? fmt::format(":{}", g.Port) : l.address;

  const std::pair<const char*, const std::string*> tls[] = {
      {"GRPC_TLS_CERT", &g.TLSCert}, {"GRPC_TLS_KEY", &g.TLSKey}, {"GRPC_TLS_CLIENT_CA", &g.TLSClientCA}};
  std::vector<std::string_view> missing;
  for (const auto& [name, value] : tls) {
    if (value->empty()) missing.push_back(name);
  }
  if (missing.size() == std::size(tls)) {
    l.credentials = grpc::InsecureServerCredentials();
    return l;
  }
  if (!missing.empty()) {
    return common::Failf(
        "GRPC_TLS_CERT, GRPC_TLS_KEY and GRPC_TLS_CLIENT_CA are set together or not at all; not set: {}",
        fmt::join(missing, ", "));
  }
  auto creds = tlsCredentials(g);
  if (!creds) return std::unexpected(creds.error());
  l.credentials = std::move(*creds);
  return l;
}

}  // namespace control
