#pragma once
// The portable implementation of tap/DnstapMessage.h's EncodeDnstap and tap/FrameConnection.h's
// OpenFrameConnection: standard C++ and platform/Tcp.h only, for a build without libfstrm and
// protobuf-c (Windows). Under names of its own, so that the tests of a build that takes the
// libraries' implementation test this one beside it; tap/portable/chosen/ makes these the
// build's when CMake's VELLOMIR_TAP_IMPLEMENTATION is "portable".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tap/DnstapMessage.h"
#include "tap/FrameConnection.h"

namespace tap::portable {

/// EncodeDnstap, with dnstap.proto's field numbers written out here. The message's family is
/// its query address's: INET with 4-byte addresses when that is an IPv4 address, else INET6
/// with 16 (an IPv4 response address as its IPv4-mapped form); an INET message leaves out an
/// IPv6 response address, which it cannot hold. Zones are dropped. Both ports are always
/// written; an empty identity, version, extra or DNS message is left out.
bool EncodeDnstap(const DnstapStream& stream, const DnstapMessage& message,
                  std::vector<std::uint8_t>& out);

/// OpenFrameConnection over TCP; an error for a unix socket, which this build does not write
/// to. `timeoutMilliseconds` bounds the handshake in all, each later Write's wait for the
/// collector to take its frame, and Finish's wait for FINISH.
std::unique_ptr<FrameConnection> OpenFrameConnection(const CollectorAddress& where,
                                                     int timeoutMilliseconds, std::string& error);

}  // namespace tap::portable
