#include "relay/forward/ExchangeTable.h"

#include <bit>

namespace relay {
namespace {

/// Frees the buffer of `text` when it grew past what a free record keeps.
template <typename Text>
void GiveBackExcess(Text& text) {
  if (text.capacity() > ExchangeTable::kKeptTextBytes) Text().swap(text);
}

}  // namespace

ExchangeTable::ExchangeTable(std::size_t capacity, const HashKey& hashKey,
                             std::size_t heldFailureBudget)
    : hashKey_(hashKey),
      exchanges_(capacity),
      // Made for the most exchanges that can be in flight, so it never grows on the relay thread.
      byKey_(std::bit_ceil(capacity) * 2),
      heldFailureBudget_(heldFailureBudget) {}

ExchangeNumber ExchangeTable::FindByKey(std::string_view key) const {
  return ExchangeNumber(byKey_.Find(SipHash13(hashKey_, key), [&](std::uint32_t e) {
    return exchanges_[ExchangeNumber(e)].data.key == key;
  }));
}

ExchangeNumber ExchangeTable::Start(std::string_view question, std::string_view key,
                                    std::uint16_t udpPayloadSize, bool joinable) {
  const ExchangeNumber e = exchanges_.Take();
  ExchangeRecord& record = exchanges_[e];
  record.lists = {};
  Exchange& x = record.data;
  x.question.assign(question);  // keeps the record's capacity, so a warm slab does not allocate
  x.key.assign(key);
  x.udpPayloadSize = udpPayloadSize;
  x.tried = 0;
  x.retried = false;
  x.awaitingTcp = false;
  x.serial = ++lastSerial_;
  x.query.clear();
  x.failure.clear();
  record.keyIndexed = !key.empty() && joinable;
  if (record.keyIndexed) {
    record.keyHash = SipHash13(hashKey_, key);
    byKey_.Insert(record.keyHash, e.Value());
  }
  return e;
}

void ExchangeTable::Forget(ExchangeNumber e) {
  ExchangeRecord& record = exchanges_[e];
  if (record.keyIndexed) byKey_.Erase(record.keyHash, e.Value());
  heldFailureBytes_ -= record.data.failure.size();
  record.data.failure.clear();
  record.data.query.clear();
  record.data.serial = 0;  // no longer the exchange that was in flight under its number
  GiveBackExcess(record.data.question);
  GiveBackExcess(record.data.key);
  GiveBackExcess(record.data.query);
  GiveBackExcess(record.data.failure);
  exchanges_.Give(e);
}

bool ExchangeTable::HoldFailure(ExchangeNumber e, std::span<const std::uint8_t> answer) {
  std::vector<std::uint8_t>& failure = exchanges_[e].data.failure;
  if (!failure.empty() || answer.empty() || answer.size() > heldFailureBudget_ - heldFailureBytes_)
    return false;
  failure.assign(answer.begin(), answer.end());
  heldFailureBytes_ += answer.size();
  return true;
}

std::size_t ExchangeTable::TextBytes() const {
  std::size_t bytes = 0;
  exchanges_.ForEachRecord([&](const ExchangeRecord& record) {
    bytes += record.data.question.capacity() + record.data.key.capacity() +
             record.data.query.capacity() + record.data.failure.capacity();
  });
  return bytes;
}

}  // namespace relay
