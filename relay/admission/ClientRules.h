#pragma once
// Who may use the relay, and how much of it one client may take.

#include <cstdint>

#include "relay/admission/AllowList.h"
#include "relay/admission/ClientKey.h"

namespace relay {

/// The rules every query's sender is held to. The defaults take every sender without limits.
struct ClientRules {
  /// The networks whose queries are taken; empty, every sender's.
  AllowList allowFrom;
  /// How many waiting places one client (ClientKey) may hold at once; 0 is no limit.
  std::uint32_t maxPendingPerClient = 0;
  /// How many queries a second one client may send, in a burst of as many; 0 is no limit.
  std::uint32_t maxQueriesPerSecondPerClient = 0;
  /// How many leading bits of an IPv6 address make one client (ClientKeyOf).
  unsigned clientPrefixV6 = kDefaultClientPrefixV6;
};

}  // namespace relay
