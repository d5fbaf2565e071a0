// The table of per-client records: who leaves when it is full, what a removal frees, that it
// never holds more than its capacity whatever the clients, and who counts as one client.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/IpAddress.h"
#include "relay/admission/ClientKey.h"
#include "relay/admission/ClientTable.h"

namespace relay {
namespace {

using Table = ClientTable<std::uint32_t>;

const HashKey kKey{0x1122334455667788ULL, 0x99aabbccddeeff00ULL};

// Client number `n`: an IPv4 sender from 198.18.0.0 up, the range set aside for tests of
// network devices (RFC 2544), room for 131,072: never sent to.
ClientKey Client(std::uint32_t n) { return ClientKeyOf(platform::IpAddress::Ipv4(0xc6120000 + n)); }

// Uses client `n`, which must be new to the table, and gives it the value `n`.
void AddClient(Table& table, std::uint32_t n) {
  bool added = false;
  const Table::Number r = table.Use(Client(n), added);
  ASSERT_TRUE(added) << "client " << n << " was held already";
  EXPECT_EQ(table.At(r), 0u) << "a new client's record starts with a fresh value";
  table.At(r) = n;
}

// Which of clients 0 .. `below` - 1 the table holds, each with its own value.
std::vector<std::uint32_t> Held(const Table& table, std::uint32_t below) {
  std::vector<std::uint32_t> held;
  for (std::uint32_t n = 0; n < below; ++n) {
    const Table::Number r = table.Find(Client(n));
    if (r.IsNone()) continue;
    EXPECT_EQ(table.At(r), n) << "client " << n << " found with another's value";
    held.push_back(n);
  }
  return held;
}

using Clients = std::vector<std::uint32_t>;

TEST(ClientTable, WhenFullTheLeastRecentlyUsedLeavesAndAUseMakesAClientTheNewest) {
  Table table(3, kKey);
  for (std::uint32_t n = 0; n < 3; ++n) AddClient(table, n);
  EXPECT_EQ(table.Count(), 3u);

  // Client 0, the oldest, is used again: it is found with its value and becomes the newest.
  bool added = true;
  const Table::Number r = table.Use(Client(0), added);
  EXPECT_FALSE(added);
  EXPECT_EQ(table.At(r), 0u);
  // Find alone does not count as a use.
  EXPECT_FALSE(table.Find(Client(1)).IsNone());

  AddClient(table, 3);  // 1 is now the least recently used
  EXPECT_EQ(Held(table, 5), (Clients{0, 2, 3}));
  AddClient(table, 4);  // then 2
  EXPECT_EQ(Held(table, 5), (Clients{0, 3, 4}));
  EXPECT_EQ(table.Count(), 3u);

  // A client that left comes back as new, with a fresh value, and pushes out the oldest, 0.
  AddClient(table, 1);
  EXPECT_EQ(Held(table, 5), (Clients{1, 3, 4}));
}

// A removal frees its record for the next new client, whatever its place in the order of use,
// and the others keep their order: they leave in it afterwards.
TEST(ClientTable, RemovedRecordIsTakenByTheNextClientAndTheOthersKeepTheirOrder) {
  const struct {
    const char* label;
    std::uint32_t removed;  // of clients 0 (oldest), 1 and 2 (newest)
    Clients afterRefill;    // once 3 has taken its record and 4 pushed out the oldest
  } cases[] = {
      {"the oldest", 0, {2, 3, 4}},
      {"one in the middle", 1, {2, 3, 4}},
      {"the newest", 2, {1, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Table table(3, kKey);
    for (std::uint32_t n = 0; n < 3; ++n) AddClient(table, n);
    table.Remove(table.Find(Client(c.removed)));
    EXPECT_EQ(table.Count(), 2u);
    EXPECT_TRUE(table.Find(Client(c.removed)).IsNone());

    // The freed record takes client 3: no one is pushed out for it.
    AddClient(table, 3);
    EXPECT_EQ(table.Count(), 3u);
    Clients all{0, 1, 2, 3};
    std::erase(all, c.removed);
    EXPECT_EQ(Held(table, 5), all);

    AddClient(table, 4);
    EXPECT_EQ(Held(table, 5), c.afterRefill);
  }
}

TEST(ClientTable, EveryRecordRemovedLeavesAnEmptyTableThatFillsAgain) {
  Table table(4, kKey);
  for (std::uint32_t n = 0; n < 4; ++n) AddClient(table, n);
  for (std::uint32_t n = 0; n < 4; ++n) table.Remove(table.Find(Client(n)));
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(Held(table, 4), Clients{});

  for (std::uint32_t n = 10; n < 14; ++n) AddClient(table, n);
  EXPECT_EQ(table.Count(), 4u);
  AddClient(table, 14);  // full again: 10 leaves
  EXPECT_EQ(Held(table, 20), (Clients{11, 12, 13, 14}));
}

TEST(ClientTable, ManyMoreClientsThanItHoldsLeaveItAtItsCapacityWithTheNewest) {
  constexpr std::uint32_t kCapacity = 65536;
  constexpr std::uint32_t kClients = 100000;
  Table table(kCapacity, kKey);
  for (std::uint32_t n = 0; n < kClients; ++n) {
    AddClient(table, n);
    ASSERT_LE(table.Count(), kCapacity) << "after client " << n;
  }
  EXPECT_EQ(table.Count(), kCapacity);
  EXPECT_EQ(table.Capacity(), kCapacity);

  const Clients held = Held(table, kClients);
  ASSERT_EQ(held.size(), kCapacity);
  EXPECT_EQ(held.front(), kClients - kCapacity) << "the newest clients stay, the oldest left";
  EXPECT_EQ(held.back(), kClients - 1);
}

// A client is an IPv4 address whole, or an IPv6 address by its prefix (64 bits unless set),
// a link-local one together with its interface.
TEST(ClientKey, SameClientForOneIpv4AddressOrOneIpv6Prefix) {
  const struct {
    const char* a;
    const char* b;
    unsigned prefix;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", 64, true},
      {"192.0.2.1", "192.0.2.2", 64, false},
      {"192.0.2.1", "::ffff:192.0.2.1", 64, true},  // the IPv4-mapped form is the IPv4 address
      {"192.0.2.1", "192.0.2.2", 32, false},        // the prefix is IPv6's alone
      {"2001:db8::1", "2001:db8::1", 64, true},
      {"2001:db8::1", "2001:db8::ffff:ffff:ffff:ffff", 64, true},
      {"2001:db8:0:0:8000::", "2001:db8::1", 64, true},
      {"2001:db8::1", "2001:db8:0:1::1", 64, false},
      {"2001:db8::1", "3001:db8::1", 64, false},
      // Other lengths: a /128 is the host alone, a /56 and a /32 whole sites, and a length that
      // ends inside a byte cuts it there.
      {"2001:db8::1", "2001:db8::2", 128, false},
      {"2001:db8::1", "2001:db8::1", 128, true},
      {"2001:db8:0:ff::1", "2001:db8::1", 56, true},
      {"2001:db8:0:100::1", "2001:db8::1", 56, false},
      {"2001:db8:ffff::1", "2001:db8::1", 32, true},
      {"2001:db8:0:1f::1", "2001:db8:0:10::1", 60, true},
      {"2001:db8:0:1f::1", "2001:db8:0:20::1", 60, false},
      {"2001:db8:0:1::1", "2001:db8::1", 63, true},
      {"2001:db8:0:2::1", "2001:db8::1", 63, false},
      // Lengths outside 32 to 128 are taken as the nearest in it.
      {"2001:db8::1", "2001:db9::1", 0, false},
      {"2001:db8::1", "2001:db8::2", 200, false},
      // A link-local sender is its prefix on its own interface: fe80::/10 is every link's.
      {"fe80::1%1", "fe80::2%1", 64, true},
      {"fe80::1%1", "fe80::1%2", 64, false},
      {"fe80::1%1", "fe80::1%2", 128, false},
      {"febf::1%1", "febf::1%2", 64, false},  // the last of fe80::/10
      {"fec0::1%1", "fec0::1%2", 64, true},   // past it: the zone does not matter
      {"2001:db8::1%1", "2001:db8::1%2", 64, true},
      // IPv4 addresses against IPv6 ones whose first 8 bytes are 0, as an IPv4 address's IPv6
      // form's are.
      {"0.0.0.1", "::1", 64, false},
      {"1.2.3.4", "::1.2.3.4", 64, false},
      {"0.0.0.0", "::", 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b + " by /" + std::to_string(c.prefix));
    const auto address = [](const char* text) {
      const auto parsed = platform::ParseIpAddress(text);
      EXPECT_TRUE(parsed) << text;
      return parsed.value_or(platform::IpAddress{});
    };
    const ClientKey a = ClientKeyOf(address(c.a), c.prefix);
    const ClientKey b = ClientKeyOf(address(c.b), c.prefix);
    EXPECT_EQ(a == b, c.same);

    // The table takes them as one client or two.
    Table table(4, kKey);
    bool added = false;
    const Table::Number first = table.Use(a, added);
    ASSERT_TRUE(added);
    const Table::Number second = table.Use(b, added);
    EXPECT_EQ(added, !c.same);
    EXPECT_EQ(first == second, c.same);
    EXPECT_EQ(table.Count(), c.same ? 1u : 2u);
  }
}

}  // namespace
}  // namespace relay
