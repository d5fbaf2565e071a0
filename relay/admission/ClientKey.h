#pragma once
// Who a client is to the per-client limits: its source address, an IPv4 address whole and an
// IPv6 address by its prefix (a /64, the network one site is given, unless set otherwise), a
// link-local one on its own interface.

#include <array>
#include <cstdint>
#include <span>

#include "platform/IpAddress.h"

namespace relay {

/// How long an IPv6 client's prefix is unless set (ClientRules::clientPrefixV6), and the range
/// it may be set in.
inline constexpr unsigned kDefaultClientPrefixV6 = 64;
inline constexpr unsigned kShortestClientPrefixV6 = 32;
inline constexpr unsigned kLongestClientPrefixV6 = 128;

/// A client, as the per-client tables key it: the 16 bytes of the IPv6 form of its address
/// (IPv4-mapped for IPv4), of which an IPv6 address keeps its prefix only, so that the
/// addresses of one prefix are one client; and for a link-local address its interface (scope),
/// since fe80::/10 is every link's own and the same address on two links is two senders.
struct ClientKey {
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope = 0;
  friend bool operator==(const ClientKey&, const ClientKey&) = default;

  /// The bytes the tables hash: the address's, then the scope's.
  std::array<std::uint8_t, 20> HashedBytes() const {
    std::array<std::uint8_t, 20> hashed{};
    for (std::size_t i = 0; i < bytes.size(); ++i) hashed[i] = bytes[i];
    for (std::size_t i = 0; i < 4; ++i)
      hashed[16 + i] = static_cast<std::uint8_t>(scope >> (8 * i));
    return hashed;
  }
};

/// The client that sends from `address`, an IPv6 one by its first `prefixV6` bits
/// (kShortestClientPrefixV6 to kLongestClientPrefixV6; others are clamped into that range).
/// Its zone matters for a link-local address only.
inline ClientKey ClientKeyOf(const platform::IpAddress& address,
                             unsigned prefixV6 = kDefaultClientPrefixV6) {
  ClientKey key;
  key.bytes = address.Ipv6Bytes();
  if (address.IsIpv4()) return key;
  const unsigned bits = prefixV6 < kShortestClientPrefixV6  ? kShortestClientPrefixV6
                        : prefixV6 > kLongestClientPrefixV6 ? kLongestClientPrefixV6
                                                            : prefixV6;
  for (unsigned i = bits / 8; i < key.bytes.size(); ++i) {
    const unsigned kept = i == bits / 8 ? bits % 8 : 0;
    key.bytes[i] = static_cast<std::uint8_t>(key.bytes[i] & (0xFF00u >> kept));
  }
  const bool linkLocal = key.bytes[0] == 0xFE && (key.bytes[1] & 0xC0) == 0x80;
  if (linkLocal) key.scope = address.Scope();
  return key;
}

}  // namespace relay
