#include "relay/forward/WaiterTable.h"

#include <algorithm>

namespace relay {

WaiterTable::WaiterTable(std::size_t capacity, const HashKey& hashKey)
    : hashKey_(hashKey), waiters_(capacity) {}

WaiterNumber WaiterTable::Add(ExchangeNumber exchange, SlabList<WaiterNumber>& ofExchange,
                              std::span<const std::uint8_t> clientId,
                              RelayClock::time_point deadline, const NameCase& nameCase,
                              bool asked) {
  const WaiterNumber w = waiters_.Take();
  WaiterRecord& record = waiters_[w];
  record.data.deadline = deadline;
  record.data.idSize = static_cast<std::uint8_t>(std::min(clientId.size(), kIdSize));
  std::copy_n(clientId.begin(), record.data.idSize, record.data.id.begin());
  record.data.asked = asked;
  record.data.nameCase = nameCase;
  record.exchange = exchange;
  record.client = {};
  waiters_.PushBack(kArrival, arrival_, w);
  waiters_.PushBack(kOfExchange, ofExchange, w);
  return w;
}

void WaiterTable::Remove(WaiterNumber w, SlabList<WaiterNumber>& ofExchange) {
  waiters_.Unlink(kArrival, arrival_, w);
  waiters_.Unlink(kOfExchange, ofExchange, w);
  WaiterRecord& record = waiters_[w];
  record.exchange = {};
  if (!record.client.IsNone()) Unassign(w);
  waiters_.Give(w);
}

void WaiterTable::CountByClient() {
  if (clients_) return;
  clients_ = std::make_unique<Clients>(Capacity(), hashKey_);
  holding_.assign(Capacity() + 1, {});
}

void WaiterTable::AssignNewest(const ClientKey& client) {
  // Never full: a source is held only while one of at most Capacity() waiting clients is its.
  bool added = false;
  const Clients::Number c = clients_->Use(client, added);
  ClientPlaces& places = clients_->At(c);
  if (!added) clients_->Unlink(kHolding, holding_[places.count], c);
  const WaiterNumber w = arrival_.last;
  waiters_[w].client = c;
  waiters_.PushBack(kOfClient, places.places, w);
  ++places.count;
  clients_->PushFront(kHolding, holding_[places.count], c);
  mostHeld_ = std::max<std::size_t>(mostHeld_, places.count);
}

void WaiterTable::Unassign(WaiterNumber w) {
  WaiterRecord& record = waiters_[w];
  const Clients::Number c = record.client;
  ClientPlaces& places = clients_->At(c);
  waiters_.Unlink(kOfClient, places.places, w);
  record.client = {};
  clients_->Unlink(kHolding, holding_[places.count], c);
  const std::uint32_t count = places.count--;
  // The busiest source held `count`: if it was the last to, this one now holds the most.
  if (count == mostHeld_ && holding_[count].Empty()) mostHeld_ = count - 1;
  if (places.count == 0) {
    clients_->Remove(c);
  } else {
    clients_->PushFront(kHolding, holding_[places.count], c);
  }
}

std::size_t WaiterTable::WaitingFor(const ClientKey& client) const {
  if (!clients_) return 0;
  const Clients::Number c = clients_->Find(client);
  return c.IsNone() ? 0 : clients_->At(c).count;
}

WaiterNumber WaiterTable::OldestOfBusiestFor(const ClientKey& client) const {
  if (!clients_ || mostHeld_ == 0 || WaitingFor(client) >= mostHeld_) return {};
  return clients_->At(holding_[mostHeld_].first).places.first;
}

}  // namespace relay
