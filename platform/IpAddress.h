#pragma once
// Addresses of either IP family, and the endpoints (address and port) the sockets take.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// An IPv4 or IPv6 address. An IPv4 address is held in its IPv4-mapped IPv6 form
/// (::ffff:a.b.c.d), so that one sender is one address whether it reached an IPv4 socket or a
/// dual-stack one: the two compare equal and print alike.
class IpAddress {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  /// 0.0.0.0: on a bind, every local IPv4 address.
  constexpr IpAddress() = default;

  /// The IPv4 address whose 32 bits (host byte order) are `bits`.
  static constexpr IpAddress Ipv4(std::uint32_t bits) {
    IpAddress address;
    address.bytes_[12] = static_cast<std::uint8_t>(bits >> 24);
    address.bytes_[13] = static_cast<std::uint8_t>(bits >> 16);
    address.bytes_[14] = static_cast<std::uint8_t>(bits >> 8);
    address.bytes_[15] = static_cast<std::uint8_t>(bits);
    return address;
  }

  /// The IPv6 address of these 16 bytes (network order) in the zone `scope` (0: none). An
  /// IPv4-mapped address is the IPv4 address, whose zone is dropped.
  static constexpr IpAddress Ipv6(const Bytes& bytes, std::uint32_t scope = 0) {
    IpAddress address;
    address.bytes_ = bytes;
    address.scope_ = address.IsIpv4() ? 0 : scope;
    return address;
  }

  /// ::, on a bind every local address of both families (of IPv4 alone where the system has
  /// no IPv6).
  static constexpr IpAddress Ipv6Any() { return Ipv6(Bytes{}); }
  /// ::1.
  static constexpr IpAddress Ipv6Loopback() {
    Bytes bytes{};
    bytes[15] = 1;
    return Ipv6(bytes);
  }

  /// Whether this is an IPv4 address.
  constexpr bool IsIpv4() const {
    for (int i = 0; i < 10; ++i) {
      if (bytes_[i] != 0) return false;
    }
    return bytes_[10] == 0xff && bytes_[11] == 0xff;
  }
  /// The 32 bits of an IPv4 address, host byte order (meaningless for IPv6).
  constexpr std::uint32_t Ipv4Bits() const {
    return std::uint32_t{bytes_[12]} << 24 | std::uint32_t{bytes_[13]} << 16 |
           std::uint32_t{bytes_[14]} << 8 | bytes_[15];
  }
  /// The 16 bytes of the IPv6 form, network order (IPv4-mapped for an IPv4 address).
  constexpr const Bytes& Ipv6Bytes() const { return bytes_; }
  /// The IPv6 zone (interface index), 0 for none and for every IPv4 address.
  constexpr std::uint32_t Scope() const { return scope_; }
  /// Whether this is 0.0.0.0 or ::, which a bind takes for "every local address".
  constexpr bool IsUnspecified() const { return IsIpv4() ? Ipv4Bits() == 0 : *this == Ipv6Any(); }

  friend constexpr bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Bytes bytes_{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  std::uint32_t scope_ = 0;
};

/// An address and a UDP port.
struct Endpoint {
  IpAddress address;
  std::uint16_t port = 0;
  friend constexpr bool operator==(const Endpoint&, const Endpoint&) = default;
};

/// An IPv4 address as four dotted numbers, an IPv6 one in the short form of RFC 5952
/// (lower case, the longest run of two or more zero groups as "::", the first of equal runs),
/// with its zone as "%index".
std::string ToText(const IpAddress& address);

/// "a.b.c.d:port" for IPv4, "[ipv6]:port" for IPv6, for the banner, messages and tests.
std::string ToText(const Endpoint& endpoint);

/// The texts above, for test failures and logs.
std::ostream& operator<<(std::ostream& out, const IpAddress& address);
std::ostream& operator<<(std::ostream& out, const Endpoint& endpoint);

/// The four dotted numbers of `text` when it is exactly a dotted IPv4 address: four decimal
/// numbers of 0 to 255, none with a leading zero ("0" alone is one), as inet_pton reads them.
std::optional<std::uint32_t> ParseDottedIpv4(std::string_view text);

/// The address `text` writes: a dotted IPv4 address, or an IPv6 address in any of its text
/// forms (RFC 4291: "::", a dotted IPv4 tail, hex digits of either case), in brackets or not,
/// with a zone after "%" (an interface index, or an interface's name where the system has
/// one). None for anything else.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

}  // namespace platform
