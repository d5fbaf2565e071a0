#pragma once
// The networks whose queries the relay takes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IpAddress.h"

namespace relay {

/// One network: an address and how many of its leading bits a sender's address must share,
/// both in the IPv6 form, an IPv4 network being its IPv4-mapped one (a.b.c.d/n as
/// ::ffff:a.b.c.d/96+n). A network holds the senders of its own family only: ::/0 is every
/// IPv6 sender, but no IPv4 one, though their IPv4-mapped forms fall in it.
struct Network {
  bool ipv4 = false;
  std::uint64_t high = 0;  ///< the first 8 bytes, big-endian, host bits cleared
  std::uint64_t low = 0;
  std::uint64_t highMask = 0;
  std::uint64_t lowMask = 0;
  friend bool operator==(const Network&, const Network&) = default;
};

/// The networks a sender must be in; an empty list takes every sender.
class AllowList {
 public:
  /// Every sender.
  AllowList() = default;

  /// The list `text` writes: addresses or prefixes (`192.0.2.0/24`, `2001:db8::/32`, `::1`)
  /// separated by commas or blanks (spaces and tabs), an IPv4 address taking a length of 0 to
  /// 32 and an IPv6 one of 0 to 128; host bits below the length are ignored. An IPv6 address
  /// is written bare (no brackets, no zone); an IPv4-mapped one (::ffff:a.b.c.d) with a length
  /// of 96 or more is the IPv4 network, and a dotted part has no leading zero ("010" is octal
  /// to some readers). Returns none, with the entry in `badEntry`, for an entry that is anything
  /// else (a name, say), and with the whole text there for a text of separators alone. Only the
  /// empty text is the empty list.
  static std::optional<AllowList> Read(std::string_view text, std::string& badEntry);

  /// Whether a sender from `address` is taken: it is in one of the networks, or the list is
  /// empty. An IPv4-mapped IPv6 address is its IPv4 address.
  bool Allows(const platform::IpAddress& address) const {
    if (networks_.empty()) return true;
    const std::uint64_t high = HighOf(address);
    const std::uint64_t low = LowOf(address);
    const bool ipv4 = address.IsIpv4();
    for (const Network& network : networks_) {
      if (network.ipv4 == ipv4 && (high & network.highMask) == network.high &&
          (low & network.lowMask) == network.low)
        return true;
    }
    return false;
  }

  /// Whether every sender is taken.
  bool Empty() const { return networks_.empty(); }
  const std::vector<Network>& Networks() const { return networks_; }

  static std::uint64_t HighOf(const platform::IpAddress& address) { return Half(address, 0); }
  static std::uint64_t LowOf(const platform::IpAddress& address) { return Half(address, 8); }

 private:
  static std::uint64_t Half(const platform::IpAddress& address, int from) {
    std::uint64_t half = 0;
    for (int i = 0; i < 8; ++i) half = half << 8 | address.Ipv6Bytes()[from + i];
    return half;
  }

  std::vector<Network> networks_;
};

}  // namespace relay
