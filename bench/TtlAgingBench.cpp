// What serving a hit with aged TTLs adds to it: the walk over the answer's records and the
// rewrite of their TTLs, for the answer a hit usually serves (one address record) and for a
// larger one (eight address records, an SOA in the authority section and an OPT record).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "relay/wire/Wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Append16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void Append32(Bytes& b, std::uint32_t v) {
  Append16(b, static_cast<std::uint16_t>(v >> 16));
  Append16(b, static_cast<std::uint16_t>(v));
}

// An answer to "www.example.test" A with `addresses` address records (owner a pointer to the
// question), and, when `large`, an SOA record and an OPT record.
Bytes Answer(int addresses, bool large) {
  Bytes b = {0x12, 0x34, 0x81, 0x80, 0, 1};
  Append16(b, static_cast<std::uint16_t>(addresses));
  Append16(b, large ? 1 : 0);
  Append16(b, large ? 1 : 0);
  for (const char* label : {"www", "example", "test"}) {
    b.push_back(static_cast<std::uint8_t>(std::char_traits<char>::length(label)));
    for (const char* c = label; *c; ++c) b.push_back(static_cast<std::uint8_t>(*c));
  }
  b.push_back(0);
  Append16(b, 1);
  Append16(b, 1);
  for (int i = 0; i < addresses; ++i) {
    Append16(b, 0xC00C);
    Append16(b, 1);
    Append16(b, 1);
    Append32(b, 300);
    Append16(b, 4);
    Append32(b, 0xC0000201 + static_cast<std::uint32_t>(i));
  }
  if (large) {
    Append16(b, 0xC010);  // example.test
    Append16(b, 6);
    Append16(b, 1);
    Append32(b, 3600);
    Append16(b, 2 + 2 + 20);
    Append16(b, 0xC010);
    Append16(b, 0xC010);
    for (std::uint32_t v : {1u, 7200u, 900u, 1209600u, 300u}) Append32(b, v);
    b.insert(b.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
  }
  return b;
}

void AgeTtlsOf(benchmark::State& state, const Bytes& answer) {
  Bytes served = answer;
  std::uint32_t elapsed = 0;
  for (auto _ : state) {
    served = answer;  // as a hit copies the stored answer out first
    benchmark::DoNotOptimize(relay::AgeTtls(served, elapsed, 300 - elapsed));
    elapsed = (elapsed + 1) % 300;
    benchmark::ClobberMemory();
  }
}

void BM_AgeTtlsOneRecord(benchmark::State& state) { AgeTtlsOf(state, Answer(1, false)); }
void BM_AgeTtlsTenRecords(benchmark::State& state) { AgeTtlsOf(state, Answer(8, true)); }

// The copy alone, which every hit made before TTLs were aged.
void BM_CopyOnly(benchmark::State& state) {
  const Bytes answer = Answer(1, false);
  Bytes served = answer;
  for (auto _ : state) {
    served = answer;
    benchmark::DoNotOptimize(served.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_CopyOnly);
BENCHMARK(BM_AgeTtlsOneRecord);
BENCHMARK(BM_AgeTtlsTenRecords);
