// The slab of linked records that the pending queries' tables and the client table are built
// on: which record a take hands out, what a record keeps from its last use, and that its lists
// keep their order through pushes at either end and unlinks from anywhere, each kind of list on
// its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "relay/base/LinkedSlab.h"
#include "relay/base/TypedIndex.h"
#include "support/NumberPrinting.h"

namespace relay {
namespace {

using Number = TypedIndex<struct LinkedSlabTestTag>;
using Slab = LinkedSlab<std::string, Number, 2>;
using Numbers = std::vector<std::uint32_t>;

// The numbers of `ends`, a list of kind `list`, first to last; checks that walking back from
// the last gives the same in reverse.
Numbers Walk(const Slab& slab, std::size_t list, const SlabList<Number>& ends) {
  Numbers forward;
  for (Number r = ends.first; !r.IsNone(); r = slab.Next(list, r)) forward.push_back(r.Value());
  Numbers backward;
  for (Number r = ends.last; !r.IsNone(); r = slab.Prev(list, r))
    backward.insert(backward.begin(), r.Value());
  EXPECT_EQ(forward, backward) << "the links back disagree with the links forward";
  return forward;
}

TEST(LinkedSlab, TakesTheLowestFreshRecordAndThenTheOneFreedLast) {
  Slab slab(3);
  EXPECT_EQ(slab.Capacity(), 3u);
  EXPECT_EQ(slab.Take(), Number(0));
  EXPECT_EQ(slab.Take(), Number(1));
  EXPECT_FALSE(slab.Full());
  EXPECT_EQ(slab.Take(), Number(2));
  EXPECT_TRUE(slab.Full());
  EXPECT_EQ(slab.Count(), 3u);

  slab.Give(Number(0));
  slab.Give(Number(2));
  EXPECT_EQ(slab.Count(), 1u);
  EXPECT_EQ(slab.Take(), Number(2));
  EXPECT_EQ(slab.Take(), Number(0));
  EXPECT_TRUE(slab.Full());
}

TEST(LinkedSlab, ARecordTakenAgainKeepsItsValueButNoneOfItsLinks) {
  Slab slab(2);
  SlabList<Number> list;
  const Number a = slab.Take();
  const Number b = slab.Take();
  slab[a] = std::string(100, 'a');
  slab.PushBack(0, list, a);
  slab.PushBack(0, list, b);
  slab.Unlink(0, list, a);
  slab.Give(a);
  ASSERT_EQ(slab.Take(), a);
  EXPECT_EQ(slab[a], std::string(100, 'a')) << "its buffer stays for the taker to reuse";
  EXPECT_TRUE(slab.Next(0, a).IsNone());
  EXPECT_TRUE(slab.Prev(0, a).IsNone());
  EXPECT_EQ(Walk(slab, 0, list), (Numbers{b.Value()}));
}

// Records 0 to 3 pushed to the back, then one taken out: the others keep their order, and the
// ends follow.
TEST(LinkedSlab, UnlinkFromAnyPlaceKeepsTheOthersInOrder) {
  const struct {
    const char* label;
    std::uint32_t unlinked;
    Numbers left;
  } cases[] = {
      {"the first", 0, {1, 2, 3}},
      {"one in the middle", 2, {0, 1, 3}},
      {"the last", 3, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Slab slab(4);
    SlabList<Number> list;
    for (int i = 0; i < 4; ++i) slab.PushBack(0, list, slab.Take());
    slab.Unlink(0, list, Number(c.unlinked));
    EXPECT_EQ(Walk(slab, 0, list), c.left);
    // Pushed again, to the front: it stands first.
    slab.PushFront(0, list, Number(c.unlinked));
    Numbers again{c.unlinked};
    again.insert(again.end(), c.left.begin(), c.left.end());
    EXPECT_EQ(Walk(slab, 0, list), again);
  }

  Slab slab(1);
  SlabList<Number> only;
  slab.PushFront(0, only, slab.Take());
  slab.Unlink(0, only, Number(0));
  EXPECT_TRUE(only.Empty());
  EXPECT_TRUE(only.last.IsNone());
}

// Seeded random pushes and unlinks over two kinds of list and three lists of each against
// std::list: every list keeps its model's order, and a record's place in a list of one kind
// never touches the other kind's.
TEST(LinkedSlab, ListsOfTwoKindsFollowAModel) {
  constexpr std::size_t kRecords = 24;
  Slab slab(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) slab.Take();
  SlabList<Number> lists[2][3];
  std::list<std::uint32_t> models[2][3];
  int in[2][kRecords];  // the list of each kind a record is in, or -1
  for (auto& kind : in)
    for (int& list : kind) list = -1;
  std::mt19937 random(11);
  for (int step = 0; step < 20000; ++step) {
    const std::size_t kind = random() % 2;
    const auto r = static_cast<std::uint32_t>(random() % kRecords);
    int& at = in[kind][r];
    if (at < 0) {
      at = static_cast<int>(random() % 3);
      if (random() % 2 == 0) {
        slab.PushBack(kind, lists[kind][at], Number(r));
        models[kind][at].push_back(r);
      } else {
        slab.PushFront(kind, lists[kind][at], Number(r));
        models[kind][at].push_front(r);
      }
    } else {
      slab.Unlink(kind, lists[kind][at], Number(r));
      models[kind][at].remove(r);
      at = -1;
    }
    for (std::size_t k = 0; k < 2; ++k) {
      for (int l = 0; l < 3; ++l) {
        const std::list<std::uint32_t>& model = models[k][l];
        ASSERT_EQ(Walk(slab, k, lists[k][l]), Numbers(model.begin(), model.end()))
            << "step " << step << ", kind " << k << ", list " << l;
      }
    }
  }
}

}  // namespace
}  // namespace relay
