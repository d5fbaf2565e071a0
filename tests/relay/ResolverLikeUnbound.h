#pragma once
// An upstream that answers as unbound 1.17 does to the queries a client can craft, written out
// byte by byte without the relay's own reader: FORMERR (echoing the query) to a query with
// records in its answer or authority section, TC set, an additional record that is not OPT or
// an OPT record not owned by the root; BADVERS to an EDNS version other than 0; an answer cut
// to TC with no records when it does not fit the asker's buffer; NXDOMAIN for names that begin
// with "nx". Names that begin with "big" get a 2,000-byte answer and "mid" a 1,000-byte one.
// An OPT record in the query gets one in the answer, with the query's COOKIE option and a
// server cookie made from it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace relaytest {

class ResolverLikeUnbound {
 public:
  using Bytes = std::vector<std::uint8_t>;

  /// What the upstream answers to `query`; `withCookie` false leaves its COOKIE option out of
  /// the answer's OPT record (what a client other than the asker is to get).
  static std::optional<Bytes> Answer(const Bytes& query, bool withCookie = true) {
    if (query.size() < 12 || (query[2] & 0x80) != 0) return std::nullopt;
    Query q;
    if (!Read(query, q)) return std::nullopt;
    if (q.malformed) return Echo(query, kFormErr);
    if (q.hasOpt && q.ednsVersion != 0) return BadVers(query, q);
    const std::size_t room = q.hasOpt ? std::max<std::size_t>(q.payload, 512) : 512;
    Bytes full = Reply(query, q, Records(query, q), withCookie);
    if (full.size() <= room) return full;
    Bytes cut = Reply(query, q, {}, withCookie);
    cut[2] |= 0x02;  // TC
    return cut;
  }

 private:
  static constexpr std::uint8_t kFormErr = 1, kNxDomain = 3;

  struct Query {
    std::size_t questionEnd = 0;
    bool malformed = false;
    bool hasOpt = false;
    unsigned ednsVersion = 0;
    std::uint16_t payload = 0;
    std::uint32_t optTtl = 0;
    Bytes cookie;  // the COOKIE option's data, empty when none
  };

  static std::uint16_t At16(const Bytes& d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
  }
  static void Put16(Bytes& d, std::uint16_t v) {
    d.push_back(static_cast<std::uint8_t>(v >> 8));
    d.push_back(static_cast<std::uint8_t>(v));
  }

  // Steps over a name, ended by its zero byte or a compression pointer; false past the end.
  static bool SkipName(const Bytes& d, std::size_t& p) {
    while (p < d.size()) {
      const std::size_t length = d[p++];
      if (length == 0) return true;
      if (length >= 0xC0) return ++p <= d.size();
      p += length;
    }
    return false;
  }

  static bool Read(const Bytes& d, Query& q) {
    std::size_t p = 12;
    if (!SkipName(d, p) || p + 4 > d.size()) return false;
    q.questionEnd = p + 4;
    p = q.questionEnd;
    const std::size_t before = std::size_t{At16(d, 6)} + At16(d, 8);
    const std::size_t all = before + At16(d, 10);
    q.malformed = (d[2] & 0x02) != 0 || before != 0;
    for (std::size_t i = 0; i < all; ++i) {
      const bool rootOwned = p < d.size() && d[p] == 0;
      if (!SkipName(d, p) || p + 10 > d.size()) return false;
      const std::uint16_t type = At16(d, p);
      const std::size_t dataSize = At16(d, p + 8);
      if (p + 10 + dataSize > d.size()) return false;
      if (i >= before) {
        if (type != 41 || !rootOwned) {
          q.malformed = true;
        } else {
          q.hasOpt = true;
          q.payload = At16(d, p + 2);
          q.optTtl = static_cast<std::uint32_t>(At16(d, p + 4)) << 16 | At16(d, p + 6);
          q.ednsVersion = (q.optTtl >> 16) & 0xFF;
          for (std::size_t o = p + 10; o + 4 <= p + 10 + dataSize;) {
            const std::size_t size = At16(d, o + 2);
            if (At16(d, o) == 10) q.cookie.assign(d.begin() + o + 4, d.begin() + o + 4 + size);
            o += 4 + size;
          }
        }
      }
      p += 10 + dataSize;
    }
    return true;
  }

  // The query as it came with QR and `rcode` set: what unbound sends to a malformed query.
  static Bytes Echo(Bytes query, std::uint8_t rcode) {
    query[2] |= 0x80;
    query[3] = static_cast<std::uint8_t>((query[3] & 0xF0) | rcode);
    return query;
  }

  static Bytes BadVers(const Bytes& query, const Query& q) {
    Bytes a(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(q.questionEnd));
    a[2] |= 0x80;
    a[3] = 0x80;  // RA, header RCODE 0: BADVERS lives in the OPT record
    for (std::size_t i = 6; i < 12; ++i) a[i] = 0;
    a[11] = 1;
    a.insert(a.end(), {0, 0, 41, 0x04, 0xD0, 1, 0, 0, 0, 0, 0});  // extended RCODE 1 = 16
    return a;
  }

  // The answer records for the question's name: one address, or TXT records to a size.
  static std::vector<Bytes> Records(const Bytes& query, const Query&) {
    const auto startsWith = [&](const char* prefix) {
      for (std::size_t i = 0; prefix[i] != 0; ++i) {
        if (14 + i >= query.size() || (query[13 + i] | 0x20) != prefix[i]) return false;
      }
      return true;
    };
    if (startsWith("nx")) return {};
    std::size_t txtBytes = startsWith("big") ? 2000 : startsWith("mid") ? 1000 : 0;
    if (txtBytes == 0) return {{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1}};
    std::vector<Bytes> records;
    for (std::uint8_t n = 0; txtBytes > 0; ++n) {
      const std::size_t text = std::min<std::size_t>(txtBytes, 200);
      Bytes r = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60};
      Put16(r, static_cast<std::uint16_t>(text + 1));
      r.push_back(static_cast<std::uint8_t>(text));
      for (std::size_t i = 0; i < text; ++i)
        r.push_back(static_cast<std::uint8_t>('a' + (i + n) % 26));
      records.push_back(r);
      txtBytes -= text;
    }
    return records;
  }

  static Bytes Reply(const Bytes& query, const Query& q, const std::vector<Bytes>& records,
                     bool withCookie) {
    Bytes a(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(q.questionEnd));
    a[2] = static_cast<std::uint8_t>((a[2] & 0x01) | 0x80);  // QR, RD as asked
    bool nx = false;
    if (q.questionEnd > 14) nx = (query[13] | 0x20) == 'n' && (query[14] | 0x20) == 'x';
    a[3] = static_cast<std::uint8_t>(0x80 | (nx ? kNxDomain : 0));
    for (std::size_t i = 4; i < 12; ++i) a[i] = 0;
    a[5] = 1;
    a[7] = static_cast<std::uint8_t>(records.size());
    for (const Bytes& r : records) a.insert(a.end(), r.begin(), r.end());
    if (q.hasOpt) {
      a[11] = 1;
      a.insert(a.end(), {0, 0, 41, 0x04, 0xD0, 0, 0});
      Put16(a, static_cast<std::uint16_t>(q.optTtl & 0x8000));  // DO as asked
      Bytes options;
      if (withCookie && !q.cookie.empty()) {
        // The client's cookie and a server cookie of 8 bytes made from it.
        Put16(options, 10);
        Put16(options, static_cast<std::uint16_t>(q.cookie.size() + 8));
        options.insert(options.end(), q.cookie.begin(), q.cookie.end());
        for (std::size_t i = 0; i < 8; ++i)
          options.push_back(static_cast<std::uint8_t>(q.cookie[i % q.cookie.size()] ^ 0x5A));
      }
      Put16(a, static_cast<std::uint16_t>(options.size()));
      a.insert(a.end(), options.begin(), options.end());
    }
    return a;
  }
};

}  // namespace relaytest
