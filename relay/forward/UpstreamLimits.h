#pragma once
// How many upstreams the relay forwards to, and how many sockets each one's queries leave from.

#include <algorithm>
#include <cstddef>

namespace relay {

/// The most upstreams the settings may name.
inline constexpr std::size_t kMaxUpstreams = 8;

/// The sockets of all upstreams together, with one upstream or with two, and the fewest any
/// one upstream gets: 256 ports times 65,536 IDs leave a forger off the path 2^24 guesses for
/// every upstream it forges.
inline constexpr std::size_t kUpstreamSocketBudget = 1024;
inline constexpr std::size_t kFewestSocketsPerUpstream = 256;

/// How many sockets each of `upstreams` upstreams sends from: 1,024 for one, as many as share
/// the budget evenly for more, and never fewer than kFewestSocketsPerUpstream.
constexpr std::size_t SocketsPerUpstream(std::size_t upstreams) {
  return std::max(kFewestSocketsPerUpstream,
                  kUpstreamSocketBudget / std::max<std::size_t>(upstreams, 1));
}

}  // namespace relay
