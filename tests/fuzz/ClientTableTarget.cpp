// The per-client table alone: the input picks its capacity, then uses, finds and removes
// clients from a pool larger than the table, now and then a burst of many fresh ones, against
// a plain model (a list from the least to the most recently used). Every use must find the
// client the model holds, in the record it was given, with the value it was left with, or make
// it anew with a fresh value after pushing out the model's least recently used when full; the
// count must be the model's and never above the capacity; and after every step the table must
// hold exactly the model's clients.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <set>
#include <utility>

#include "FuzzSupport.h"
#include "platform/IpAddress.h"
#include "relay/admission/ClientKey.h"
#include "relay/admission/ClientTable.h"

namespace {

using relay::ClientKey;
using relay::ClientKeyOf;
using Table = relay::ClientTable<std::uint64_t>;
using Bytes16 = std::array<std::uint8_t, 16>;

constexpr std::size_t kCapacities[] = {1, 2, 3, 7, 16, 61, 256, 1024};
constexpr std::size_t kMostBurst = 2048;
constexpr std::size_t kWalkedEveryStep = 64;

struct Held {
  std::list<Bytes16>::iterator place;  // in Run::order_
  Table::Number record;
  std::uint64_t value = 0;
};

class Run {
 public:
  explicit Run(fuzzsupport::InputReader& in)
      : in_(in), table_(kCapacities[in.Below(std::size(kCapacities))], relay::HashKey{5, 8}) {}

  void Step() {
    switch (in_.Below(6)) {
      case 0:
      case 1:
        Use(PoolClient());
        break;
      case 2:
        Remove(PoolClient());
        break;
      case 3:
        Find(PoolClient());
        break;
      case 4: {
        // Many clients never seen before: the table must stay at its capacity.
        for (std::size_t n = std::size_t{in_.Word()} % kMostBurst; n > 0; --n)
          Use(ClientKeyOf(platform::IpAddress::Ipv4(0x0a000000u + fresh_++)), false);
        break;
      }
      default:
        Use(Ipv6Client());
        break;
    }
    // A whole walk after every step of a large table would cost the fuzzer most of its runs:
    // the counts every time, the whole table while it is small and at the end.
    if (model_.size() <= kWalkedEveryStep) {
      Check();
    } else {
      FUZZ_CHECK(table_.Count() == model_.size() && table_.Count() <= table_.Capacity());
    }
  }

  // The order of use, which only pushing clients out shows: the table is filled to its
  // capacity with new clients, then as many more push out every one, oldest first.
  void Finish() {
    while (model_.size() < table_.Capacity())
      Use(ClientKeyOf(platform::IpAddress::Ipv4(0x0a000000u + fresh_++)), false);
    const std::size_t capacity = table_.Capacity();
    for (std::size_t i = 0; i < capacity; ++i) {
      const Bytes16 oldest = order_.front();
      Use(Outsider(i), false);
      FUZZ_CHECK(table_.Find(ClientKey{oldest}) == relay::kNoRecord);
    }
    Check();
  }

 private:
  // A client no step uses: number `n` of 2001:db9::/32.
  static ClientKey Outsider(std::size_t n) {
    Bytes16 bytes{0x20, 0x01, 0x0d, 0xb9};
    for (std::size_t i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return ClientKeyOf(platform::IpAddress::Ipv6(bytes));
  }

  // One of 512 IPv4 clients, more than most capacities hold.
  ClientKey PoolClient() {
    return ClientKeyOf(platform::IpAddress::Ipv4(0xc0000000u + in_.Word() % 512));
  }
  // An IPv6 sender of one of 64 /64s: its low 64 bits are the input's, and make no other client.
  ClientKey Ipv6Client() {
    Bytes16 bytes{0x20, 0x01, 0x0d, 0xb8};
    bytes[7] = static_cast<std::uint8_t>(in_.Below(64));
    for (std::size_t i = 8; i < 16; ++i) bytes[i] = in_.Byte();
    return ClientKeyOf(platform::IpAddress::Ipv6(bytes));
  }

  void Use(const ClientKey& client, bool checkEach = true) {
    bool added = false;
    const Table::Number r = table_.Use(client, added);
    FUZZ_CHECK(r.Value() < table_.Capacity());
    const auto held = model_.find(client.bytes);
    FUZZ_CHECK(added == (held == model_.end()));
    if (!added) {
      FUZZ_CHECK(r == held->second.record);
      FUZZ_CHECK(table_.At(r) == held->second.value);
      order_.splice(order_.end(), order_, held->second.place);
      return;
    }
    FUZZ_CHECK(table_.At(r) == 0);  // a fresh value, whoever had the record before
    if (model_.size() == table_.Capacity()) {
      const Bytes16 oldest = order_.front();
      if (checkEach) FUZZ_CHECK(table_.Find(ClientKey{oldest}) == relay::kNoRecord);
      FUZZ_CHECK(model_.at(oldest).record == r);  // its record is the one taken
      model_.erase(oldest);
      order_.pop_front();
    } else {
      for (const auto& [bytes, other] : model_) {
        if (!checkEach) break;
        FUZZ_CHECK(other.record != r);  // a free record, no one's
      }
    }
    const std::uint64_t value = ++serial_;
    table_.At(r) = value;
    order_.push_back(client.bytes);
    model_[client.bytes] = {std::prev(order_.end()), r, value};
    FUZZ_CHECK(table_.Count() == model_.size() && table_.Count() <= table_.Capacity());
  }

  void Remove(const ClientKey& client) {
    const Table::Number r = table_.Find(client);
    const auto held = model_.find(client.bytes);
    FUZZ_CHECK((r == relay::kNoRecord) == (held == model_.end()));
    if (held == model_.end()) return;
    table_.Remove(r);
    order_.erase(held->second.place);
    model_.erase(held);
    FUZZ_CHECK(table_.Find(client) == relay::kNoRecord);
  }

  void Find(const ClientKey& client) {
    const Table::Number r = table_.Find(client);
    const auto held = model_.find(client.bytes);
    FUZZ_CHECK(held == model_.end() ? r == relay::kNoRecord : r == held->second.record);
  }

  // The table holds the model's clients, each in its own record with its own value.
  void Check() {
    FUZZ_CHECK(table_.Count() == model_.size());
    FUZZ_CHECK(table_.Count() <= table_.Capacity());
    std::set<std::uint32_t> records;
    for (const auto& [bytes, held] : model_) {
      FUZZ_CHECK(table_.Find(ClientKey{bytes}) == held.record);
      FUZZ_CHECK(table_.At(held.record) == held.value);
      FUZZ_CHECK(records.insert(held.record.Value()).second);
    }
  }

 private:
  fuzzsupport::InputReader& in_;
  Table table_;
  std::list<Bytes16> order_;  // least recently used first
  std::map<Bytes16, Held> model_;
  std::uint64_t serial_ = 0;
  std::uint32_t fresh_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::InputReader in(data, size);
  Run run(in);
  while (!in.Empty()) run.Step();
  run.Finish();
  return 0;
}
