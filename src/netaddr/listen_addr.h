#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace netaddr {

// The host part of a listener setting (`key` names it in the error): empty
// for every address, else one IPv4 or IPv6 address, the latter optionally in
// brackets. Returns the address without brackets, or "" when empty.
common::Result<std::string> ParseListenHost(std::string_view key, std::string_view text);

// "host:port", an IPv6 host in brackets ("[::1]:9090").
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace netaddr
