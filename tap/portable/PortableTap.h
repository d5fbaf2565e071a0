#pragma once
// The portable implementation of tap/DnstapMessage.h's EncodeDnstap: standard C++ only, for a
// build without protobuf-c (Windows). Under a name of its own, so that the tests of a build that
// takes the libraries' implementation test this one beside it.

#include <cstdint>
#include <vector>

#include "tap/DnstapMessage.h"

namespace tap::portable {

/// EncodeDnstap, with dnstap.proto's field numbers written out here. The message's family is
/// its query address's: INET with 4-byte addresses when that is an IPv4 address, else INET6
/// with 16 (an IPv4 response address as its IPv4-mapped form); an INET message leaves out an
/// IPv6 response address, which it cannot hold. Zones are dropped. Both ports are always
/// written; an empty identity, version, extra or DNS message is left out.
bool EncodeDnstap(const DnstapStream& stream, const DnstapMessage& message,
                  std::vector<std::uint8_t>& out);

}  // namespace tap::portable
