/*
 * Receive reads the socket until FromPeer accepts a datagram or the time is up. FromPeer relies on
 * peer_, which Find fills from the finder set by ExpectFrom, at once or when a later datagram
 * comes. Without a finder, any source is accepted.
 */
#include "support/AnswerEndpoint.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "support/Loopback.h"

namespace testsupport {

AnswerEndpoint::AnswerEndpoint(const platform::IpAddress& address)
    : socket_(BoundTo({address, 0})) {
  socket_.SetReceiveBuffer(4 << 20);
}

std::uint16_t AnswerEndpoint::Port() const { return socket_.LocalEndpoint().port; }

void AnswerEndpoint::ExpectFrom(platform::Endpoint peer) {
  ExpectFrom([peer] { return std::optional<platform::Endpoint>(peer); });
}

void AnswerEndpoint::ExpectFrom(PeerFinder find) {
  find_ = std::move(find);
  peer_.reset();
  Find();
}

void AnswerEndpoint::Find() {
  if (peer_ || !find_) return;
  std::optional<platform::Endpoint> peer = find_();
  if (!peer || peer->port == 0) return;
  // FromPeer compares whole endpoints, and a datagram's source carries a concrete address.
  if (peer->address.IsUnspecified()) peer->address = LocalEndpoint().address;
  socket_.Connect(*peer);
  peer_ = peer;
}

bool AnswerEndpoint::FromPeer(const platform::Endpoint& source) {
  Find();
  // While a set finder knows no peer, the datagram is refused and dropped, not kept for later.
  return !find_ || (peer_ && source == *peer_);
}

std::optional<std::vector<std::uint8_t>> AnswerEndpoint::Receive(
    std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Measured against the fixed end, so skipped datagrams don't prolong the wait: 0.4 ms left
    // becomes 1, a passed end 0.
    const auto left = std::max(
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(0));
    platform::Endpoint source;
    auto got = ReceiveWithin(socket_, left, &source);
    if (!got && strangers_ > 0) {
      std::cerr << "answer endpoint at " << socket_.LocalEndpoint()
                << ": nothing from its peer within " << timeout.count() << " ms" << StrangersNote()
                << "\n";
    }
    if (!got || FromPeer(source)) return got;
    NoteStranger("answer endpoint", socket_, source, got->size(), ++strangers_);
  }
}

}  // namespace testsupport
