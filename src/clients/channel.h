#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include "common/error.h"

namespace clients {

// How a client reaches its peer. The three files are read only when UseTLS is set.
struct TransportSettings {
  bool UseTLS = false;
  std::string CACert;      // PEM file: the only authorities trusted for the peer's certificate
  std::string ClientCert;  // PEM file: this service's certificate (chain)
  std::string ClientKey;   // PEM file: its private key, unencrypted
  bool InsecureSkipVerify = false;  // accept any peer certificate and name
};

// Channel credentials: plaintext HTTP/2 when TLS is off, otherwise mutual TLS.
// Fails when the key pair cannot be loaded or does not match, when the CA file
// cannot be read, or when it holds no PEM certificate.
common::Result<std::shared_ptr<grpc::ChannelCredentials>> NewTransportCredentials(const TransportSettings& s);

// The dial target of an ordered address list: one address as given, otherwise
// "multi:///" followed by the addresses joined with "," ("multi:///a:1,b:2").
std::string DialTarget(const std::vector<std::string>& addresses);

// The channels behind one dial target, created lazily: connecting starts in
// the background and never blocks. A plain target gets one channel with the
// library's default policy. A "multi:///" target gets one channel per element,
// each resolved by its own scheme (an element without a known scheme is
// resolved by DNS as a host and port) and balanced round robin over that
// element's addresses; calls are then spread over the elements by Pick.
// Channels are never closed; they live as long as the set.
class ChannelSet {
 public:
  // Fails on an empty element or a target that the library rejects.
  static common::Result<std::shared_ptr<ChannelSet>> Dial(const std::string& target,
                                                          const std::shared_ptr<grpc::ChannelCredentials>& creds);

  const std::vector<std::shared_ptr<grpc::Channel>>& Channels() const { return channels_; }

  // The index of the channel for the next call. Rotates over the channels that
  // are ready. When none is ready but some are still connecting, waits until
  // one is ready, none is connecting any more, or `wait_until` passes. When no
  // channel is usable, the next one in turn is returned so that the call fails
  // with that channel's status (Unavailable).
  size_t Pick(std::chrono::system_clock::time_point wait_until);

 private:
  explicit ChannelSet(std::vector<std::shared_ptr<grpc::Channel>> channels) : channels_(std::move(channels)) {}

  const std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::atomic<size_t> turn_{0};
};

}  // namespace clients
