#pragma once
// Who a client is to the per-client limits: its source address, an IPv4 address whole and an
// IPv6 address by its /64, the network one site is given.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/IpAddress.h"

namespace relay {

/// A client, as the per-client tables key it: the 16 bytes of the IPv6 form of its address
/// (IPv4-mapped for IPv4), of which an IPv6 address keeps its first 8 only, so that the
/// addresses of one /64 are one client.
struct ClientKey {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

/// The client that sends from `address`; its zone does not matter.
inline ClientKey ClientKeyOf(const platform::IpAddress& address) {
  ClientKey key;
  key.bytes = address.Ipv6Bytes();
  if (!address.IsIpv4()) std::memset(key.bytes.data() + 8, 0, 8);
  return key;
}

}  // namespace relay
