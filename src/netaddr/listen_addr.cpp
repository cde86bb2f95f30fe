#include "netaddr/listen_addr.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace netaddr {

common::Result<std::string> ParseListenHost(std::string_view key, std::string_view text) {
  if (text.empty()) return std::string();
  std::string_view host = text;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const std::string literal(host);
  in6_addr buf{};
  // inet_pton reads a C string: a NUL inside would end the address early.
  const bool parsed = literal.find('\0') == std::string::npos &&
                      ((!bracketed && ::inet_pton(AF_INET, literal.c_str(), &buf) == 1) ||
                       ::inet_pton(AF_INET6, literal.c_str(), &buf) == 1);
  if (!parsed) return common::Failf("{} {:?}: not an IP address", key, text);
  return literal;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace netaddr
