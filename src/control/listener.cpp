/*
 * Turns the gRPC settings into an address and credentials, and lets the server check from outside
 * gRPC whether its port still accepts. NewListener reads and checks everything before a port is
 * opened, so a bad setting is an error at start. Once the server runs, ListeningSockets finds its
 * descriptors, and that list feeds AcceptQueueLength and ConnectProbe. A check opens a probe,
 * waits, reads the queue while the probe is still open, then calls CloseProbe. No state is kept
 * here, and the listed descriptors are borrowed: they are valid only while gRPC holds them open.
 */
#include "control/listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include <fmt/ranges.h>
#include <grpcpp/security/server_credentials.h>

#include "netaddr/listen_addr.h"
#include "tls/pem.h"

namespace control {
namespace {

// Descriptors that must be free before a probe is made.
constexpr int kProbeSpareDescriptors = 8;

// Far above any certificate bundle; a setting naming a huge file is a mistake.
constexpr size_t kMaxPemBytes = 1 << 20;

// Gives the whole file or an error that begins with the setting's name. An empty file is no error
// here; the parsers in tlsCredentials refuse it.
common::Result<std::string> readPem(std::string_view key, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Failf("{} {}: {}", key, path, std::strerror(errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is kept for the message.
      const int err = errno;
      ::close(fd);
      return common::Failf("{} {}: {}", key, path, std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the limit is ever held. A file of
    // exactly 1048576 bytes passes; one more byte fails.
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
  // The server's own certificate must come first in the file, with its intermediates after it:
  // only the first is compared with the key.
  if (!tls::KeyMatchesCertificate(chain.front().get(), pkey.get())) {
    return common::Failf("GRPC_TLS_KEY {} is not the key of the certificate in GRPC_TLS_CERT {}", g.TLSKey, g.TLSCert);
  }
  if (tls::ParseCertificates(*ca, tls::CertificateBlocks::kX509).empty()) return common::Failf("GRPC_TLS_CLIENT_CA {}: no PEM certificate in it", g.TLSClientCA);

  grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  // The strings are moved only now, because the checks above still read them.
  options.pem_root_certs = std::move(*ca);
  // The private key goes first and the chain second. Both are plain strings, so a swap would
  // compile.
  options.pem_key_cert_pairs.push_back({std::move(*key), std::move(*cert)});
  return grpc::SslServerCredentials(options);
}

}  // namespace

common::Result<Listener> NewListener(const config::Config& cfg) {
  const config::GRPC& g = cfg.GRPC;
  auto host = netaddr::ParseListenHost("GRPC_LISTEN_ADDR", g.ListenAddr);
  if (!host) return std::unexpected(host.error());
  Listener l;
  // The port's range is not checked here; Server::Start builds the server only for 0 to 65535.
  l.address = netaddr::JoinHostPort(host->empty() ? "::" : *host, g.Port);
  l.shown = host->empty() ? fmt::format(":{}", g.Port) : l.address;

  const std::pair<const char*, const std::string*> tls[] = {
      {"GRPC_TLS_CERT", &g.TLSCert}, {"GRPC_TLS_KEY", &g.TLSKey}, {"GRPC_TLS_CLIENT_CA", &g.TLSClientCA}};
  std::vector<std::string_view> missing;
  for (const auto& [name, value] : tls) {
    if (value->empty()) missing.push_back(name);
  }
  // All three empty means plaintext. This must come before the next check, which would otherwise
  // refuse that case as three missing settings. With only GRPC_TLS_CERT set, two names are missing
  // and the error lists GRPC_TLS_KEY and GRPC_TLS_CLIENT_CA.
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

// An empty result means either that no socket matched or that /proc could not be read.
std::vector<int> ListeningSockets(int port) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // "." and ".." are not numbers and drop out here, as does the descriptor that reads this
    // directory, which is closed before the return.
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    int value = 0;
    socklen_t len = sizeof value;
    // The call fails on descriptors that are not sockets and gives 0 for sockets that do not
    // listen, such as accepted connections.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value == 0) continue;
    // getsockopt writes the length back, so it is set anew. The protocol check is needed because
    // Unix sockets can listen too.
    len = sizeof value;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &value, &len) != 0 || value != IPPROTO_TCP) {
      continue;
    }
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&ss), &sl) != 0) continue;
    // Stays -1 for other address families, which matches no real port.
    int bound = -1;
    if (ss.ss_family == AF_INET) bound = ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    if (bound == port) out.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return out;
}

// One unreadable queue makes the whole result -1, since a partial sum could hide waiting
// connections. An empty list gives 0.
int64_t AcceptQueueLength(const std::vector<int>& fds) {
  int64_t total = 0;
  for (int fd : fds) {
    // For a listening socket the kernel reports its accept queue here.
    tcp_info info{};
    socklen_t len = sizeof info;
    // The state check matters: on a connected socket the same field counts unacknowledged
    // segments.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_LISTEN) return -1;
    total += info.tcpi_unacked;
  }
  return total;
}

int ConnectProbe(const std::vector<int>& fds) {
  // The probe's accept takes a descriptor of this process too, and an accept
  // that finds none is what ends gRPC's listener: probe only with room to
  // spare, or the probe itself would turn a passing shortage into a dead port.
  int spare[kProbeSpareDescriptors];
  int got = 0;
  for (; got < kProbeSpareDescriptors; ++got) {
    // Duplicating an open descriptor uses up a number without creating a new socket. This only
    // tests for room and reserves nothing, as the copies are closed again before the probe is
    // made.
    spare[got] = ::fcntl(fds.empty() ? 0 : fds.front(), F_DUPFD_CLOEXEC, 0);
    if (spare[got] < 0) break;
  }
  // Kept across the closes below, because watchListener reads errno to tell a shortage of
  // descriptors from other failures.
  const int dupErr = errno;
  for (int i = 0; i < got; ++i) ::close(spare[i]);
  if (got < kProbeSpareDescriptors) {
    errno = dupErr;
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (fds.empty() || ::getsockname(fds.front(), reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
    errno = EBADF;
    return -1;
  }
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    // A wildcard address is no destination, so loopback replaces it and the port stays. A listener
    // on one specific address is probed at that address.
    if (a->sin_addr.s_addr == htonl(INADDR_ANY)) a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) a->sin6_addr = in6addr_loopback;
  }
  // Non-blocking, because watchListener calls this with a mutex held that Shutdown needs too. A
  // connect still under way gives EINPROGRESS and counts as success, so the returned descriptor
  // may not be connected yet.
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  // On loopback the handshake is done within connect, or at once after it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), sl) != 0 && errno != EINPROGRESS) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Accepts the -1 of a failed ConnectProbe, so the watcher can call it without a check.
void CloseProbe(int fd) {
  if (fd < 0) return;
  // With linger on and a time of zero, close sends a reset at once instead of starting the normal
  // shutdown, so repeated probes leave no TIME_WAIT entries behind.
  linger lg{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

}  // namespace control
