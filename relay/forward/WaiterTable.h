#pragma once
// The clients waiting for the answers of the queries in flight, in order of arrival, and, when
// they are counted, how many places each source holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/IpAddress.h"
#include "relay/admission/ClientKey.h"
#include "relay/admission/ClientTable.h"
#include "relay/base/KeyedHash.h"
#include "relay/base/LinkedSlab.h"
#include "relay/base/RelayClock.h"
#include "relay/forward/PendingNumbers.h"
#include "relay/wire/Wire.h"

namespace relay {

/// One client waiting for an answer: its own transaction ID and the letter case of its
/// question's name, both put back into the answer it gets, and its deadline.
struct Waiter {
  RelayClock::time_point deadline{};
  std::uint8_t idSize = 0;                 ///< kIdSize, or less for a datagram too short for an ID
  bool asked = false;                      ///< its query is the one that went upstream
  std::array<std::uint8_t, kIdSize> id{};  ///< the client's transaction ID, as IdBytes returns it
  NameCase nameCase;                       ///< the case its query spelled the name in
  platform::Endpoint client;               ///< who sent it, where SetNewestClient named it
};

/// Up to a fixed number of waiting clients, linked in order of arrival (which is deadline
/// order, every deadline being one fixed time after arrival) and in the lists of their
/// exchanges, whose ends the exchanges keep. Once CountByClient was called, each client named to
/// a source is also linked among that source's places, and the sources by how many they hold,
/// so that the busiest one is at hand. Every step is O(1).
class WaiterTable {
 public:
  WaiterTable(std::size_t capacity, const HashKey& hashKey);

  std::size_t Capacity() const { return waiters_.Capacity(); }
  std::size_t Count() const { return waiters_.Count(); }
  bool Full() const { return waiters_.Full(); }

  /// Adds a client of `exchange` as the newest of all and the last of `ofExchange`, the
  /// exchange's clients; there must be room.
  WaiterNumber Add(ExchangeNumber exchange, SlabList<WaiterNumber>& ofExchange,
                   std::span<const std::uint8_t> clientId, RelayClock::time_point deadline,
                   const NameCase& nameCase, bool asked);
  /// Forgets client `w`, wherever it stands in the arrival order, in `ofExchange` (its
  /// exchange's clients) and among its source's places.
  void Remove(WaiterNumber w, SlabList<WaiterNumber>& ofExchange);

  const Waiter& At(WaiterNumber w) const { return waiters_[w].data; }
  ExchangeNumber ExchangeOf(WaiterNumber w) const { return waiters_[w].exchange; }
  /// The client after `w` among its exchange's, or none.
  WaiterNumber NextOfExchange(WaiterNumber w) const { return waiters_.Next(kOfExchange, w); }
  /// The client that has waited longest, or none.
  WaiterNumber Oldest() const { return arrival_.first; }

  /// Counts from now on the clients of each source, once AssignNewest names them.
  void CountByClient();
  /// Names the newest client `client`'s; CountByClient must have been called.
  void AssignNewest(const ClientKey& client);
  /// Records `client` as the sender of the newest client's query; there must be one.
  void SetNewestClient(const platform::Endpoint& client) {
    waiters_[arrival_.last].data.client = client;
  }
  /// How many of the clients waiting are `client`'s (0 unless clients are counted).
  std::size_t WaitingFor(const ClientKey& client) const;
  /// The oldest place of the source holding the most, when `client` holds fewer; none when it
  /// holds as many as anyone or clients are not counted.
  WaiterNumber OldestOfBusiestFor(const ClientKey& client) const;

 private:
  /// One source's waiting places, oldest first.
  struct ClientPlaces {
    std::uint32_t count = 0;
    SlabList<WaiterNumber> places;
  };
  using Clients = ClientTable<ClientPlaces, 1>;
  /// The clients' own list: the sources holding one count of places.
  static constexpr std::size_t kHolding = 1;

  struct WaiterRecord {
    Waiter data;
    ExchangeNumber exchange;
    Clients::Number client;  ///< its source's record, when it was named to one
  };
  static constexpr std::size_t kArrival = 0;
  static constexpr std::size_t kOfExchange = 1;
  static constexpr std::size_t kOfClient = 2;

  /// Takes waiter `w` out of its source's places, forgetting the source with its last one.
  void Unassign(WaiterNumber w);

  HashKey hashKey_;
  LinkedSlab<WaiterRecord, WaiterNumber, 3> waiters_;
  SlabList<WaiterNumber> arrival_;  ///< oldest first
  /// Each source's waiting places, while clients are counted.
  std::unique_ptr<Clients> clients_;
  /// For each count from 1, the sources holding exactly that many places, the one that came to
  /// it last first, so that the busiest is at hand and every change of a count is O(1).
  std::vector<SlabList<Clients::Number>> holding_;
  std::size_t mostHeld_ = 0;  ///< the most places any one source holds
};

}  // namespace relay
