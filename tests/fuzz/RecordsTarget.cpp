// The record walk of the wire module (ReadRecordTimes, AgeTtls, SetTtls) and the lifetime it
// gives, against an independent reader: libldns. The input is eight bytes, the seconds elapsed
// and the ceiling to age the TTLs with (big-endian), then one answer as an upstream may send it.
//
// ldns reads names by its own rules (ldns_wire2dname): a pointer may go anywhere inside the
// message but offset 0, forward and into the header too, and a name ends at a zero byte or after
// 65,535 pointers. Ours is stricter: each pointer must go back, past the header, before the
// labels it continues, to bytes before the name and outside every TTL field. So, on the
// structure of the records (what the walk claims to check), found here with ldns's names and
// each record's data length:
//   - what our walk accepts, that structure accepts too;
//   - what it accepts without one compression pointer in any name read, ours accepts too.
// The walk reads the names in the data of RFC 1035's types that hold them (the only ones whose
// names may be compressed), filling the data exactly; other data it does not read. Where ldns
// reads every record where it lies (not an address of 6 bytes as 4, going on from there):
//   - the smallest TTL, the SOA's MINIMUM, NXDOMAIN or no data, and so the lifetime, match;
//   - the aged message reads in ldns as the same records, but for their TTLs, which are each
//     the expected aged value, OPT's kept (unless ldns reads names in data of other types);
// and byte by byte, wherever ours walks: the aged and the set message differ from the original
// only in the TTL fields that this file finds by itself. Where ours does not walk, AgeTtls and
// SetTtls refuse and leave every byte alone.

// stdbool.h first: without it, ldns's header defines bool, true and false as macros.
// clang-format off
#include <stdbool.h>
#include <ldns/ldns.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "FuzzSupport.h"
#include "relay/cache/AnswerLifetime.h"
#include "relay/wire/Wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kHeader = 12;
constexpr std::uint16_t kTypeOpt = 41;
constexpr std::uint32_t kTopBit = 0x80000000;
constexpr std::size_t kSoaMinimumField = 6;  // MNAME, RNAME, SERIAL, REFRESH, RETRY, EXPIRE

struct RrFree {
  void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
};
struct PktFree {
  void operator()(ldns_pkt* pkt) const { ldns_pkt_free(pkt); }
};
using Rr = std::unique_ptr<ldns_rr, RrFree>;
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

std::uint32_t Read32(std::span<const std::uint8_t> m, std::size_t at) {
  return std::uint32_t{m[at]} << 24 | std::uint32_t{m[at + 1]} << 16 |
         std::uint32_t{m[at + 2]} << 8 | m[at + 3];
}
std::uint16_t Read16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

// A TTL as a cache reads it (RFC 2181 §8).
std::uint32_t Usable(std::uint32_t ttl) { return (ttl & kTopBit) != 0 ? 0 : ttl; }

// The record types whose data holds names that may be compressed, those of RFC 1035 (RFC 3597
// §4), and how their data is laid out: fixed bytes, names, fixed bytes.
struct NamedData {
  std::size_t before, names, after;
};
std::optional<NamedData> NamedDataOf(std::uint16_t type) {
  switch (type) {
    case 2:   // NS
    case 3:   // MD
    case 4:   // MF
    case 5:   // CNAME
    case 7:   // MB
    case 8:   // MG
    case 9:   // MR
    case 12:  // PTR
      return NamedData{0, 1, 0};
    case 6:  // SOA: MNAME, RNAME, then SERIAL, REFRESH, RETRY, EXPIRE and MINIMUM
      return NamedData{0, 2, 20};
    case 14:  // MINFO
      return NamedData{0, 2, 0};
    case 15:  // MX: the preference, then the exchange
      return NamedData{2, 1, 0};
    default:
      return std::nullopt;
  }
}

// Whether ldns read a name in the data of `rr` that the walk does not read: one of a type not
// of RFC 1035 (SRV, RRSIG, NSEC and the like). ldns follows pointers there, which may lead
// through a TTL field; the walk takes such data as bytes, which aging leaves alone.
bool LdnsReadsOtherNames(const ldns_rr* rr) {
  if (NamedDataOf(static_cast<std::uint16_t>(ldns_rr_get_type(rr)))) return false;
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i)
    if (ldns_rdf_get_type(ldns_rr_rdf(rr, i)) == LDNS_RDF_TYPE_DNAME) return true;
  return false;
}

// One record as this file finds it.
struct Found {
  ldns_pkt_section section = LDNS_SECTION_ANSWER;
  std::size_t start = 0;  // its owner name
  std::size_t ttlAt = 0;
  std::size_t end = 0;  // its data's end, by its data length
  std::uint16_t type = 0;
};

// The structure of a message as ldns's name reader and the record bounds give it.
struct Structure {
  bool walked = false;
  bool pointers = false;  // some name read used a compression pointer
  std::vector<Found> records;
};

// Reads the name at `pos` with ldns, no further than `max`, and moves `pos` past it. A name read
// through a pointer takes fewer bytes where it lies than it has: it takes its labels up to the
// pointer and the pointer's 2, and has those labels and a whole name of 1 or at least 3 bytes.
bool ReadName(std::span<const std::uint8_t> m, std::size_t max, std::size_t& pos,
              Structure& structure) {
  ldns_rdf* name = nullptr;
  std::size_t p = pos;
  if (ldns_wire2dname(&name, m.data(), max, &p) != LDNS_STATUS_OK) return false;
  if (ldns_rdf_size(name) != p - pos) structure.pointers = true;
  ldns_rdf_deep_free(name);
  pos = p;
  return true;
}

Structure Walk(std::span<const std::uint8_t> m) {
  Structure s;
  if (m.size() < kHeader) return s;
  std::size_t pos = kHeader;
  for (std::size_t q = 0; q < Read16(m, 4); ++q) {
    if (!ReadName(m, m.size(), pos, s) || m.size() - pos < 4) return s;
    pos += 4;
  }
  const ldns_pkt_section sections[] = {LDNS_SECTION_ANSWER, LDNS_SECTION_AUTHORITY,
                                       LDNS_SECTION_ADDITIONAL};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t r = 0; r < Read16(m, 6 + 2 * i); ++r) {
      Found found;
      found.section = sections[i];
      found.start = pos;
      if (!ReadName(m, m.size(), pos, s) || m.size() - pos < 10) return s;
      found.type = Read16(m, pos);
      found.ttlAt = pos + 4;
      const std::size_t dataAt = pos + 10;
      const std::size_t end = dataAt + Read16(m, pos + 8);
      if (end > m.size()) return s;
      if (const std::optional<NamedData> layout = NamedDataOf(found.type)) {
        std::size_t p = dataAt + layout->before;
        if (p > end) return s;
        for (std::size_t n = 0; n < layout->names; ++n)
          if (!ReadName(m, end, p, s)) return s;
        if (end - p != layout->after) return s;
      }
      found.end = end;
      s.records.push_back(found);
      pos = end;
    }
  }
  s.walked = true;
  return s;
}

// Each record as ldns reads it from where this file found it; nothing when ldns rejects one, or
// reads its data to somewhere else than its data length says (ldns reads an address of 6 bytes
// as 4 and goes on from there).
std::optional<std::vector<Rr>> LdnsRecords(std::span<const std::uint8_t> m, const Structure& s) {
  std::vector<Rr> records;
  for (const Found& found : s.records) {
    ldns_rr* rr = nullptr;
    std::size_t pos = found.start;
    if (ldns_wire2rr(&rr, m.data(), m.size(), &pos, found.section) != LDNS_STATUS_OK)
      return std::nullopt;
    records.emplace_back(rr);
    if (pos != found.end) return std::nullopt;
    FUZZ_CHECK(ldns_rr_get_type(rr) == found.type);
  }
  return records;
}

bool LdnsParses(std::span<const std::uint8_t> m) {
  ldns_pkt* pkt = nullptr;
  const bool ok = ldns_wire2pkt(&pkt, m.data(), m.size()) == LDNS_STATUS_OK;
  Pkt owned(pkt);
  return ok;
}

std::uint32_t Aged(std::uint32_t ttl, std::uint32_t elapsed, std::uint32_t ceiling) {
  const std::uint32_t usable = Usable(ttl);
  return std::min(usable > elapsed ? usable - elapsed : 0, ceiling);
}

// The original with every TTL but OPT's replaced by `rewrite` of it, at the places found here.
template <typename Rewrite>
Bytes Expected(std::span<const std::uint8_t> m, const Structure& s, Rewrite&& rewrite) {
  Bytes out(m.begin(), m.end());
  for (const Found& found : s.records) {
    if (found.type == kTypeOpt) continue;
    const std::uint32_t ttl = rewrite(Read32(m, found.ttlAt));
    for (std::size_t i = 0; i < 4; ++i)
      out[found.ttlAt + i] = static_cast<std::uint8_t>(ttl >> (24 - 8 * i));
  }
  return out;
}

// The times ldns's records give, checked against ours, and the lifetime under the defaults.
void CheckTimes(std::span<const std::uint8_t> m, const Structure& s, const std::vector<Rr>& records,
                const relay::RecordTimes& times) {
  std::uint32_t smallest = UINT32_MAX;
  std::uint32_t soaMinimum = UINT32_MAX;
  bool hasSoa = false;
  bool hasAnswer = false;
  std::size_t opts = 0;
  bool optInAdditional = false;
  bool tsigBeforeOpt = false;  // a TSIG, which must be the last record, and an OPT after it
  bool tsigSeen = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ldns_rr* rr = records[i].get();
    if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_OPT) {
      ++opts;
      optInAdditional = s.records[i].section == LDNS_SECTION_ADDITIONAL;
      tsigBeforeOpt = tsigBeforeOpt || tsigSeen;
      continue;
    }
    if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_TSIG) tsigSeen = true;
    smallest = std::min(smallest, Usable(ldns_rr_ttl(rr)));
    if (s.records[i].section == LDNS_SECTION_ANSWER) hasAnswer = true;
    if (s.records[i].section == LDNS_SECTION_AUTHORITY &&
        ldns_rr_get_type(rr) == LDNS_RR_TYPE_SOA) {
      FUZZ_CHECK(ldns_rr_rd_count(rr) == kSoaMinimumField + 1);
      hasSoa = true;
      soaMinimum =
          std::min(soaMinimum, Usable(ldns_rdf2native_int32(ldns_rr_rdf(rr, kSoaMinimumField))));
    }
  }
  FUZZ_CHECK(times.smallestTtl == smallest);
  FUZZ_CHECK(times.hasSoa == hasSoa);
  FUZZ_CHECK(times.soaMinimum == soaMinimum);

  // Which OPT record's RCODE bits count is left open when there are several, one outside the
  // additional section, or one after a TSIG record, which must be the last (none of them is an
  // answer the relay caches). ldns no longer takes an OPT record's bits after a TSIG's.
  if (opts > 1 || (opts == 1 && !optInAdditional) || tsigBeforeOpt) return;
  ldns_pkt* parsed = nullptr;
  FUZZ_CHECK(ldns_wire2pkt(&parsed, m.data(), m.size()) == LDNS_STATUS_OK);
  const Pkt pkt(parsed);
  const unsigned rcode = unsigned{ldns_pkt_edns_extended_rcode(pkt.get())} << 4 |
                         static_cast<unsigned>(ldns_pkt_get_rcode(pkt.get()));
  const bool negative = rcode == 3 || (rcode == 0 && !hasAnswer);
  FUZZ_CHECK(times.rcode == rcode);
  FUZZ_CHECK(times.negative == negative);

  const relay::LifetimeRules rules;
  const std::uint32_t lifetime = !negative ? std::min(smallest, rules.maxTtl)
                                 : hasSoa  ? std::min({smallest, soaMinimum, rules.maxNegativeTtl})
                                           : 0;
  FUZZ_CHECK(relay::LifetimeOf(times, rules) == lifetime);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::InputReader input(data, size);
  const std::uint32_t elapsed = std::uint32_t{input.Word()} << 16 | input.Word();
  const std::uint32_t ceiling = std::uint32_t{input.Word()} << 16 | input.Word();
  const std::span<const std::uint8_t> rest = input.Rest();
  const Bytes message(rest.begin(), rest.end());  // a block of its own size, for the sanitizers

  const relay::RecordTimes times = relay::ReadRecordTimes(message);
  const Structure structure = Walk(message);
  if (times.walked) FUZZ_CHECK(structure.walked);
  if (structure.walked && !structure.pointers) FUZZ_CHECK(times.walked);

  Bytes aged = message;
  Bytes set = message;
  const bool agedOk = relay::AgeTtls(aged, elapsed, ceiling);
  const bool setOk = relay::SetTtls(set, ceiling);
  FUZZ_CHECK(agedOk == times.walked && setOk == times.walked);
  if (!times.walked) {
    FUZZ_CHECK(aged == message && set == message);
    FUZZ_CHECK(relay::LifetimeOf(times, {}) == 0);
    return 0;
  }
  FUZZ_CHECK(aged == Expected(message, structure,
                              [&](std::uint32_t ttl) { return Aged(ttl, elapsed, ceiling); }));
  FUZZ_CHECK(set == Expected(message, structure, [&](std::uint32_t) { return ceiling; }));

  // Values only where ldns reads each record where it lies, and so the whole message.
  const std::optional<std::vector<Rr>> records = LdnsRecords(message, structure);
  if (!records) return 0;
  FUZZ_CHECK(LdnsParses(message));
  CheckTimes(message, structure, *records, times);

  if (std::any_of(records->begin(), records->end(),
                  [](const Rr& rr) { return LdnsReadsOtherNames(rr.get()); }))
    return 0;
  FUZZ_CHECK(LdnsParses(aged));
  const std::optional<std::vector<Rr>> agedRecords = LdnsRecords(aged, structure);
  FUZZ_CHECK(agedRecords && agedRecords->size() == records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    const ldns_rr* before = (*records)[i].get();
    const ldns_rr* after = (*agedRecords)[i].get();
    FUZZ_CHECK(ldns_rr_compare(before, after) == 0);  // all but the TTL
    const std::uint32_t ttl = ldns_rr_ttl(before);
    FUZZ_CHECK(ldns_rr_ttl(after) ==
               (ldns_rr_get_type(before) == LDNS_RR_TYPE_OPT ? ttl : Aged(ttl, elapsed, ceiling)));
  }
  return 0;
}

// libldns, the oracle, leaks records it allocated itself while reading some packets (the input
// in regressions/records/ldns-leaks-a-tsig; every object of that leak was allocated inside
// libldns). Those leaks are the oracle's, not the relay's, which allocates nothing here: the
// leak checker leaves what libldns allocated alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libldns.so\n"; }
