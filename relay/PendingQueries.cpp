#include "relay/PendingQueries.h"

#include <algorithm>

#include "platform/AsciiText.h"

namespace relay {
namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t Mix(std::uint64_t hash, std::uint8_t byte) { return (hash ^ byte) * kFnvPrime; }

std::uint64_t HashQuestion(std::span<const std::uint8_t> id, QuestionKind kind,
                           std::string_view name) {
  std::uint64_t hash = Mix(kFnvOffset, static_cast<std::uint8_t>(id.size()));
  for (std::uint8_t b : id) hash = Mix(hash, b);
  hash = Mix(hash, kind.present ? 1 : 0);
  hash = Mix(hash, static_cast<std::uint8_t>(kind.type >> 8));
  hash = Mix(hash, static_cast<std::uint8_t>(kind.type));
  hash = Mix(hash, static_cast<std::uint8_t>(kind.klass >> 8));
  hash = Mix(hash, static_cast<std::uint8_t>(kind.klass));
  for (char c : name) hash = Mix(hash, static_cast<std::uint8_t>(platform::UpperAscii(c)));
  return hash;
}

}  // namespace

PendingQueries::PendingQueries() : ring_(kCapacity), index_(kIndexSize, 0) {
  matches_.reserve(kCapacity);
}

bool PendingQueries::Add(RelayClock::time_point deadline, const platform::Ipv4Endpoint& target,
                         std::span<const std::uint8_t> id, QuestionKind kind,
                         std::string_view name) {
  DropCompletedHead();
  if (size_ == kCapacity) return false;
  const std::size_t slot = (head_ + size_) % kCapacity;
  PendingQuery& query = ring_[slot];
  query.active = true;
  query.deadline = deadline;
  query.target = target;
  query.idSize = static_cast<std::uint8_t>(std::min<std::size_t>(id.size(), 2));
  std::copy_n(id.begin(), query.idSize, query.id.begin());
  query.kind = kind;
  query.name.assign(name);  // keeps the slot's capacity, so a warm ring does not allocate
  query.hash = HashQuestion(id.first(query.idSize), kind, name);
  ++size_;
  ++active_;

  std::size_t pos = query.hash % kIndexSize;
  while (index_[pos] != 0) pos = (pos + 1) % kIndexSize;
  index_[pos] = static_cast<std::uint16_t>(slot + 1);
  return true;
}

void PendingQueries::CollectMatching(const platform::Ipv4Endpoint& from,
                                     std::span<const std::uint8_t> id, QuestionKind kind,
                                     std::string_view name) {
  matches_.clear();
  if (id.size() > 2) id = id.first(2);
  const std::uint64_t hash = HashQuestion(id, kind, name);
  for (std::size_t pos = hash % kIndexSize; index_[pos] != 0; pos = (pos + 1) % kIndexSize) {
    const auto slot = static_cast<std::uint16_t>(index_[pos] - 1);
    const PendingQuery& query = ring_[slot];
    if (query.hash == hash && query.target == from && query.kind == kind &&
        std::equal(id.begin(), id.end(), query.id.begin(), query.id.begin() + query.idSize) &&
        platform::EqualsIgnoringAsciiCase(query.name, name)) {
      matches_.push_back(slot);
    }
  }
}

bool PendingQueries::NextDeadline(RelayClock::time_point& deadline) {
  DropCompletedHead();
  if (size_ == 0) return false;
  deadline = ring_[head_].deadline;
  return true;
}

void PendingQueries::Forget(std::uint16_t slot) {
  PendingQuery& query = ring_[slot];
  if (!query.active) return;
  EraseIndexPosition(IndexPositionOf(slot));
  query.active = false;
  --active_;
}

void PendingQueries::DropCompletedHead() {
  while (size_ > 0 && !ring_[head_].active) {
    head_ = (head_ + 1) % kCapacity;
    --size_;
  }
}

std::size_t PendingQueries::IndexPositionOf(std::uint16_t slot) const {
  std::size_t pos = ring_[slot].hash % kIndexSize;
  while (index_[pos] != slot + 1) pos = (pos + 1) % kIndexSize;
  return pos;
}

void PendingQueries::EraseIndexPosition(std::size_t pos) {
  // Backward-shift deletion keeps every probe run free of holes, so no tombstones pile up.
  std::size_t hole = pos;
  for (std::size_t next = (hole + 1) % kIndexSize; index_[next] != 0;
       next = (next + 1) % kIndexSize) {
    const std::size_t home = ring_[index_[next] - 1].hash % kIndexSize;
    // Move the entry back when its home does not lie cyclically in (hole, next].
    const bool homeInRange =
        hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (!homeInRange) {
      index_[hole] = index_[next];
      hole = next;
    }
  }
  index_[hole] = 0;
}

}  // namespace relay
