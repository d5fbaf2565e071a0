#pragma once
// The queries in flight upstream: their questions, keys and kept texts, found by cache key,
// and the failure answers held back for them within one budget.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/base/KeyedHash.h"
#include "relay/base/LinkedSlab.h"
#include "relay/base/RecordIndex.h"
#include "relay/forward/PendingNumbers.h"
#include "relay/wire/Wire.h"

namespace relay {

/// One query in flight upstream. Its texts are the record's own buffers, reused from query to
/// query; a record that is free again keeps at most ExchangeTable::kKeptTextBytes of each.
struct Exchange {
  std::string question;  ///< the question its answer must repeat (BuildQuestionKey)
  std::string key;       ///< the cache key; empty for a query that is not plain
  std::uint16_t udpPayloadSize =
      kClassicUdpSize;       ///< the asker's buffer (QuestionView::udpPayloadSize)
  std::uint8_t tried = 0;    ///< a bit for each upstream the query went to (1 << upstream)
  bool retried = false;      ///< it went once more after its first route's retry time
  bool awaitingTcp = false;  ///< its truncated answer is being asked for again over TCP
  /// Which exchange this is: unique among all the table started, 0 once it is forgotten, so that
  /// what refers to it after a while can tell whether it is still the one in flight.
  std::uint64_t serial = 0;
  std::vector<std::uint8_t> query;    ///< the query as forwarded, kept while it may go again
  std::vector<std::uint8_t> failure;  ///< a failure answer held while another may answer
};

/// The ends of an exchange's lists of clients and routes, whose links are in the WaiterTable
/// and the RouteTable, and how many routes it has.
struct ExchangeLists {
  SlabList<WaiterNumber> waiters;  ///< in order of arrival
  SlabList<RouteNumber> routes;    ///< the newest first
  std::uint8_t routeCount = 0;
};

/// Up to a fixed number of exchanges, those that may be joined indexed by cache key with a
/// keyed hash. The records and the index are made at construction and never grow; once a
/// record is free, a text whose buffer grew past kKeptTextBytes gives it back, so that long
/// names and junk cannot pin their size in the records, while ordinary ones keep their buffers
/// warm. Held failure answers take their budget at most, together.
class ExchangeTable {
 public:
  /// The most buffer a free record keeps for each of its texts (question, key, query,
  /// failure): room for any plain query's, whose name is at most 255 bytes.
  static constexpr std::size_t kKeptTextBytes = 512;

  ExchangeTable(std::size_t capacity, const HashKey& hashKey, std::size_t heldFailureBudget);

  std::size_t Capacity() const { return exchanges_.Capacity(); }
  std::size_t Count() const { return exchanges_.Count(); }

  /// The exchange in flight for this (non-empty) cache key that may be joined, or none.
  ExchangeNumber FindByKey(std::string_view key) const;
  /// Starts an exchange of `question` and `key` for an asker whose buffer takes `udpPayloadSize`,
  /// with no clients and no routes yet; there must be room. One that is not `joinable` keeps its
  /// key for caching its answer, but FindByKey never returns it.
  ExchangeNumber Start(std::string_view question, std::string_view key,
                       std::uint16_t udpPayloadSize, bool joinable);
  /// Forgets exchange `e`, whose lists are empty, and gives back its failure's budget.
  void Forget(ExchangeNumber e);

  Exchange& At(ExchangeNumber e) { return exchanges_[e].data; }
  const Exchange& At(ExchangeNumber e) const { return exchanges_[e].data; }
  ExchangeLists& Lists(ExchangeNumber e) { return exchanges_[e].lists; }
  const ExchangeLists& Lists(ExchangeNumber e) const { return exchanges_[e].lists; }

  /// Keeps `answer` as `e`'s failure answer, unless one is kept already or the failures held
  /// would take more than their budget; false when it was not kept.
  bool HoldFailure(ExchangeNumber e, std::span<const std::uint8_t> answer);

  /// Whether exchange number `e` is in flight as the exchange whose serial is `serial`.
  bool InFlight(ExchangeNumber e, std::uint64_t serial) const {
    return e.Value() < Capacity() && serial != 0 && exchanges_[e].data.serial == serial;
  }

  /// The bytes the records' texts hold now, in flight or free: the sum of their buffers'
  /// capacities. Walks every record.
  std::size_t TextBytes() const;

 private:
  struct ExchangeRecord {
    Exchange data;
    ExchangeLists lists;
    std::uint64_t keyHash = 0;
    bool keyIndexed = false;  ///< in byKey_: its key is not empty and it may be joined
  };

  HashKey hashKey_;
  LinkedSlab<ExchangeRecord, ExchangeNumber, 0> exchanges_;
  RecordIndex byKey_;
  std::size_t heldFailureBytes_ = 0;
  const std::size_t heldFailureBudget_;
  std::uint64_t lastSerial_ = 0;
};

}  // namespace relay
