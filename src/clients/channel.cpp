#include "clients/channel.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include "tls/pem.h"

namespace clients {
namespace {

constexpr std::string_view kMultiScheme = "multi:///";
constexpr const char* kRoundRobinConfig = "{\"loadBalancingConfig\": [{\"round_robin\":{}}]}";
// How often Pick looks again at the other channels while it watches one that is connecting.
constexpr auto kPickPollSlice = std::chrono::milliseconds(20);

using tls::BioPtr;
using tls::X509Ptr;

common::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return common::Failf("read {}: {}", path, std::strerror(errno));
  return ss.str();
}

// Every PEM block named CERTIFICATE that parses as X.509, in file order; other
// blocks and unparsable certificates are skipped.
std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  return tls::ParseCertificates(pem, tls::CertificateBlocks::kCertificateOnly);
}

struct KeyPair {
  std::string cert_chain_pem;
  std::string key_pem;
};

common::Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto cert_pem = ReadFile(cert_path);
  if (!cert_pem) return std::unexpected(cert_pem.error());
  auto key_pem = ReadFile(key_path);
  if (!key_pem) return std::unexpected(key_pem.error());
  std::vector<X509Ptr> chain = ParseCertificates(*cert_pem);
  if (chain.empty()) return common::Failf("client certificate {}: no PEM certificate found", cert_path);
  // Encrypted keys are refused rather than prompting for a pass phrase on the terminal.
  const tls::PkeyPtr key = tls::ParsePrivateKey(*key_pem, tls::PassPhrase::kEmpty);
  if (!key) return common::Failf("client key {}: no usable unencrypted PEM private key found", key_path);
  if (!tls::KeyMatchesCertificate(chain.front().get(), key.get())) {
    return common::Failf("client key {} does not match the certificate in {}", key_path, cert_path);
  }
  return KeyPair{std::move(*cert_pem), std::move(*key_pem)};
}

// The PEM text of exactly the certificates found in the CA file.
common::Result<std::string> LoadRoots(const std::string& ca_path) {
  auto pem = ReadFile(ca_path);
  if (!pem) return std::unexpected(pem.error());
  std::vector<X509Ptr> certs = ParseCertificates(*pem);
  if (certs.empty()) return common::Failf("CA file {}: no PEM certificate found", ca_path);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return common::Fail("CA pool: out of memory");
  for (const X509Ptr& c : certs) {
    if (PEM_write_bio_X509(out.get(), c.get()) != 1) return common::Failf("CA file {}: can't encode certificate", ca_path);
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// A lame channel (the library could not use the target) reports
// TRANSIENT_FAILURE before anything asked it to connect; a usable new
// channel is IDLE.
common::Result<std::shared_ptr<grpc::Channel>> CheckedChannel(std::shared_ptr<grpc::Channel> ch, const std::string& target) {
  if (!ch || ch->GetState(false) != GRPC_CHANNEL_IDLE) return common::Failf("invalid gRPC target \"{}\"", target);
  return ch;
}

}  // namespace

common::Result<std::shared_ptr<grpc::ChannelCredentials>> NewTransportCredentials(const TransportSettings& s) {
  if (!s.UseTLS) return grpc::InsecureChannelCredentials();
  auto pair = LoadKeyPair(s.ClientCert, s.ClientKey);
  if (!pair) return std::unexpected(pair.error());
  auto roots = LoadRoots(s.CACert);
  if (!roots) return std::unexpected(roots.error());

  if (!s.InsecureSkipVerify) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = std::move(*roots);
    opts.pem_private_key = std::move(pair->key_pem);
    opts.pem_cert_chain = std::move(pair->cert_chain_pem);
    auto creds = grpc::SslCredentials(opts);
    if (!creds) return common::Fail("can't build TLS credentials");
    return creds;
  }

  // Skipping verification takes all three settings together: without the
  // no-op verifier or with the per-call host check the handshake still fails.
  namespace gx = grpc::experimental;
  gx::TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(std::make_shared<gx::StaticDataCertificateProvider>(
      *roots, std::vector<gx::IdentityKeyCertPair>{{pair->key_pem, pair->cert_chain_pem}}));
  opts.watch_root_certs();
  opts.watch_identity_key_cert_pairs();
  opts.set_verify_server_certs(false);
  opts.set_certificate_verifier(std::make_shared<gx::NoOpCertificateVerifier>());
  opts.set_check_call_host(false);
  auto creds = gx::TlsCredentials(opts);
  if (!creds) return common::Fail("can't build TLS credentials");
  return creds;
}

std::string DialTarget(const std::vector<std::string>& addresses) {
  if (addresses.size() == 1) return addresses.front();
  std::string joined;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) joined += ',';
    joined += addresses[i];
  }
  return fmt::format("{}{}", kMultiScheme, joined);
}

common::Result<std::shared_ptr<ChannelSet>> ChannelSet::Dial(const std::string& target,
                                                            const std::shared_ptr<grpc::ChannelCredentials>& creds) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  if (std::string_view(target).starts_with(kMultiScheme)) {
    const std::string_view list = std::string_view(target).substr(kMultiScheme.size());
    grpc::ChannelArguments args;
    args.SetServiceConfigJSON(kRoundRobinConfig);
    size_t pos = 0;
    for (;;) {
      const size_t comma = list.find(',', pos);
      const std::string element(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
      if (element.empty()) return common::Failf("empty address in \"{}\"", target);
      auto ch = CheckedChannel(grpc::CreateCustomChannel(element, creds, args), element);
      if (!ch) return std::unexpected(ch.error());
      channels.push_back(std::move(*ch));
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  } else {
    if (target.empty()) return common::Fail("empty gRPC target");
    auto ch = CheckedChannel(grpc::CreateChannel(target, creds), target);
    if (!ch) return std::unexpected(ch.error());
    channels.push_back(std::move(*ch));
  }
  // Start connecting now, in the background, so that the first call finds a
  // connection when the peer is up.
  for (const auto& ch : channels) ch->GetState(true);
  return std::shared_ptr<ChannelSet>(new ChannelSet(std::move(channels)));
}

size_t ChannelSet::Pick(std::chrono::system_clock::time_point wait_until) {
  const size_t n = channels_.size();
  if (n == 1) return 0;
  const size_t turn = turn_.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    std::vector<size_t> ready;
    std::optional<size_t> pending;  // first channel in turn that is idle or connecting
    grpc_connectivity_state pending_state = GRPC_CHANNEL_IDLE;
    for (size_t i = 0; i < n; ++i) {
      if (channels_[i]->GetState(true) == GRPC_CHANNEL_READY) ready.push_back(i);
    }
    if (!ready.empty()) return ready[turn % ready.size()];
    for (size_t k = 0; k < n && !pending; ++k) {
      const size_t i = (turn + k) % n;
      const grpc_connectivity_state st = channels_[i]->GetState(true);
      if (st == GRPC_CHANNEL_IDLE || st == GRPC_CHANNEL_CONNECTING) {
        pending = i;
        pending_state = st;
      }
    }
    if (!pending) return turn % n;
    const auto now = std::chrono::system_clock::now();
    if (now >= wait_until) return *pending;
    channels_[*pending]->WaitForStateChange(pending_state, std::min(wait_until, now + kPickPollSlice));
  }
}

}  // namespace clients
