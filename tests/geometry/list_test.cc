/*
 * Tests a doubly linked list whose nodes are owned by the caller and carry a sort key S. Nodes are
 * pushed, inserted or removed one at a time, while a bulk repair takes two steps: PopUnsorted
 * unlinks nodes with out-of-order keys into a buffer, then Merge sorts the buffer and links it
 * back in. Garage supplies the nodes, Walk reads the list forwards, and ExpectConsistent compares
 * that with the backward walk, the length and the parent pointers. Death tests cover misuse, which
 * aborts the process.
 */
#include "geometry/list.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veloria::container {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct Car {
  int id = 0;
  double length = 5;
  double v = 0;
  double Length() const { return length; }
  double V() const { return v; }
};

// Has no formatter, like Car, so a node's String prints it as {...}.
struct SideLink {
  int left = 0;
};

using CarList = List<Car*, SideLink>;
using CarNode = ListNode<Car*, SideLink>;

// Owns cars and their nodes at stable addresses, as persons own theirs.
class Garage {
 public:
  // Cars are numbered from 0 in the order they are made. The node comes back unlinked.
  CarNode* Make(double s) {
    Car& car = cars_.emplace_back();
    car.id = static_cast<int>(cars_.size()) - 1;
    return &nodes_.emplace_back(s, &car);
  }

  // Links the nodes in the order of the keys without sorting, so a test can build a list that is
  // out of order. The result follows the same order: nodes[i] has keys[i].
  std::vector<CarNode*> Fill(CarList& list, const std::vector<double>& keys) {
    std::vector<CarNode*> nodes;
    for (double s : keys) {
      nodes.push_back(Make(s));
      list.PushBack(nodes.back());
    }
    return nodes;
  }

 private:
  std::deque<Car> cars_;
  std::deque<CarNode> nodes_;
};

std::vector<CarNode*> Walk(const CarList& list) {
  std::vector<CarNode*> nodes;
  for (CarNode* n = list.First(); n != nullptr; n = n->Next()) {
    nodes.push_back(n);
  }
  return nodes;
}

// Checks every link of the list against the forward walk.
void ExpectConsistent(const CarList& list) {
  std::vector<CarNode*> forward = Walk(list);
  ASSERT_EQ(static_cast<int>(forward.size()), list.Len());
  std::vector<CarNode*> backward;
  for (CarNode* n = list.Last(); n != nullptr; n = n->Prev()) {
    backward.push_back(n);
    EXPECT_EQ(n->Parent(), &list);
  }
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward);
  if (forward.empty()) {
    EXPECT_EQ(list.First(), nullptr);
    EXPECT_EQ(list.Last(), nullptr);
  }
}

void ExpectUnlinked(const CarNode* node) {
  EXPECT_EQ(node->Parent(), nullptr);
  EXPECT_EQ(node->Prev(), nullptr);
  EXPECT_EQ(node->Next(), nullptr);
}

TEST(ListTest, PushAndRemoveKeepLinksHeadTailAndLength) {
  Garage garage;
  CarList list("lane 1 vehicles");
  CarNode* b = garage.Make(2);
  list.PushBack(b);
  EXPECT_EQ(list.First(), b);
  EXPECT_EQ(list.Last(), b);
  EXPECT_EQ(list.Len(), 1);

  CarNode* a = garage.Make(1);
  CarNode* c = garage.Make(3);
  list.PushFront(a);
  list.PushBack(c);
  EXPECT_THAT(Walk(list), ElementsAre(a, b, c));
  ExpectConsistent(list);

  // Middle, then head, then the last node.
  for (CarNode* node : {b, a, c}) {
    // Taking b out first joins a and c directly; removing a then moves the head to c, and removing
    // c empties the list.
    list.Remove(node);
    ExpectUnlinked(node);
    ExpectConsistent(list);
  }
  EXPECT_EQ(list.Len(), 0);

  // An unlinked node can go into a list again, even another one.
  CarList other;
  other.PushFront(b);
  EXPECT_EQ(other.First(), b);
  EXPECT_EQ(other.Last(), b);
}

TEST(ListTest, InsertAfterAndBeforeMoveHeadAndTail) {
  Garage garage;
  CarList list;
  CarNode* middle = garage.Make(5);
  list.PushBack(middle);

  CarNode* after = garage.Make(6);
  // The receiver is the anchor and the argument is the new node. The anchor is both head and tail
  // here, so the list's own ends must move although the call goes through a node.
  middle->InsertAfter(after);
  EXPECT_EQ(list.Last(), after);
  CarNode* before = garage.Make(4);
  middle->InsertBefore(before);
  EXPECT_EQ(list.First(), before);

  // The anchor now has neighbours on both sides, so these two inserts must leave head and tail
  // alone.
  CarNode* inner_after = garage.Make(5.5);
  middle->InsertAfter(inner_after);
  CarNode* inner_before = garage.Make(4.5);
  middle->InsertBefore(inner_before);

  EXPECT_THAT(Walk(list),
              ElementsAre(before, inner_before, middle, inner_after, after));
  EXPECT_EQ(list.Len(), 5);
  ExpectConsistent(list);
}

TEST(ListDeathTest, LinkingANodeTwiceAborts) {
  Garage garage;
  CarList list;
  CarList other;
  std::vector<CarNode*> nodes = garage.Fill(list, {1, 2});
  CarNode* free_node = garage.Make(3);
  // Despite its name, free_node is linked from here on, to other, so linking it into list must
  // abort as well.
  other.PushBack(free_node);
  const char* kMessage = "push back node who already in list";
  // EXPECT_DEATH runs its statement in a child process, so the lists here stay as they are for the
  // next check.
  EXPECT_DEATH(list.PushBack(nodes[0]), kMessage);
  EXPECT_DEATH(list.PushBack(free_node), kMessage);
  EXPECT_DEATH(list.PushFront(free_node), kMessage);
  EXPECT_DEATH(nodes[0]->InsertAfter(nodes[1]), kMessage);
  EXPECT_DEATH(nodes[1]->InsertBefore(free_node), kMessage);

  CarNode* loose = garage.Make(4);
  CarNode* another = garage.Make(5);
  EXPECT_DEATH(loose->InsertAfter(another), "insert next to node who is not in list");
}

TEST(ListDeathTest, RemovingFromTheWrongListAborts) {
  Garage garage;
  CarList list;
  CarList other;
  garage.Fill(list, {1});
  // This node has the same key as the one in list, so the key cannot tell them apart; what counts
  // is which list holds the node.
  std::vector<CarNode*> others = garage.Fill(other, {1});
  CarNode* unlinked = garage.Make(2);
  EXPECT_DEATH(list.Remove(others[0]), "remove node from wrong list");
  EXPECT_DEATH(list.Remove(unlinked), "remove node from wrong list");
}

struct PopCase {
  std::vector<double> keys;
  std::vector<double> kept;
  std::vector<double> popped;
};

// A node stays if its key is not below the last kept key. For {1, 5, 2, 3, 6}, 5 stays, 2 and 3
// are both below 5 and go, though 3 follows 2 in order, and 6 stays. Popped nodes keep the order
// they had in the list.
TEST(ListTest, PopUnsortedKeepsTheLeaderOfEachRun) {
  const std::vector<PopCase> cases = {
      {{}, {}, {}},
      {{1, 2, 3}, {1, 2, 3}, {}},
      {{2, 2, 2}, {2, 2, 2}, {}},  // equal keys are in order
      {{1, 5, 2, 3, 6}, {1, 5, 6}, {2, 3}},
      {{3, 1, 2}, {3}, {1, 2}},
      {{1, 2, 0}, {1, 2}, {0}},
      {{4, 1, 5, 2, 6, 3}, {4, 5, 6}, {1, 2, 3}},
  };
  for (const PopCase& c : cases) {
    SCOPED_TRACE(fmt::format("keys {}", c.keys));
    Garage garage;
    CarList list;
    std::vector<CarNode*> nodes = garage.Fill(list, c.keys);
    CarNode sentinel(-1, nullptr);
    std::vector<CarNode*> popped = {&sentinel};  // popped nodes are appended
    list.PopUnsorted(popped);

    EXPECT_EQ(list.Keys(), c.kept);
    ExpectConsistent(list);
    // The extra entry is the sentinel. A mismatch stops the test before popped is indexed.
    ASSERT_EQ(popped.size(), c.popped.size() + 1);
    EXPECT_EQ(popped[0], &sentinel);
    std::vector<double> popped_keys;
    for (std::size_t i = 1; i < popped.size(); ++i) {
      popped_keys.push_back(popped[i]->S);
      ExpectUnlinked(popped[i]);
    }
    EXPECT_EQ(popped_keys, c.popped);
  }
}

TEST(ListTest, MergeInsertsAtSortedPlaces) {
  struct MergeCase {
    std::vector<double> linked;
    std::vector<double> adds;
    std::vector<double> expected;
  };
  const std::vector<MergeCase> cases = {
      {{1, 2, 3}, {}, {1, 2, 3}},
      {{}, {3, 1, 2}, {1, 2, 3}},
      {{2, 4, 6}, {7, 0, 5, 3, 8}, {0, 2, 3, 4, 5, 6, 7, 8}},
      {{2, 4}, {9, 8}, {2, 4, 8, 9}},
      {{5, 6}, {1, 0}, {0, 1, 5, 6}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(fmt::format("linked {} adds {}", c.linked, c.adds));
    Garage garage;
    CarList list;
    // The linked keys are given in ascending order, as Merge places the additions against them.
    garage.Fill(list, c.linked);
    std::vector<CarNode*> adds;
    for (double s : c.adds) adds.push_back(garage.Make(s));
    list.Merge(adds);
    EXPECT_EQ(list.Keys(), c.expected);
    ExpectConsistent(list);
    // The caller's buffer is left sorted.
    EXPECT_TRUE(std::is_sorted(adds.begin(), adds.end(),
                               [](auto* x, auto* y) { return x->S < y->S; }));
  }
}

// With the keys 2, 2, 1 the sort swaps the first and third entries, which puts a behind c. The
// test pins this order, so a change of sort algorithm shows up here.
TEST(ListTest, MergeOrdersEqualKeysTheSameWayEveryTime) {
  Garage garage;
  CarList list;
  std::vector<CarNode*> linked = garage.Fill(list, {2, 4});
  CarNode* a = garage.Make(2);
  CarNode* c = garage.Make(2);
  CarNode* b = garage.Make(1);
  // The exchange sort turns (a, c, b) into (b, c, a): not a stable order.
  std::vector<CarNode*> adds = {a, c, b};
  list.Merge(adds);
  EXPECT_THAT(adds, ElementsAre(b, c, a));
  // Added nodes go before the linked node with the same key.
  EXPECT_THAT(Walk(list), ElementsAre(b, c, a, linked[0], linked[1]));
}

// A lane's prepare: buffered removals, out-of-order keys, buffered additions.
TEST(ListTest, PopUnsortedThenMergeRestoresOrderWithExactlyTheRightNodes) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> key(0, 100);
  // Kept across rounds, so it must be cleared before it is filled again: it still points to nodes
  // of the previous round's garage, which are gone.
  std::vector<CarNode*> buffer;
  for (int round = 0; round < 300; ++round) {
    Garage garage;
    CarList list;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    std::vector<double> keys(n);
    for (double& s : keys) s = std::round(key(rng));  // ties happen
    std::sort(keys.begin(), keys.end());
    std::vector<CarNode*> nodes = garage.Fill(list, keys);

    std::set<CarNode*> expected(nodes.begin(), nodes.end());
    std::shuffle(nodes.begin(), nodes.end(), rng);
    // At most a quarter of the nodes goes, and with fewer than four nodes none does.
    const int removed = n == 0 ? 0 : std::uniform_int_distribution<int>(0, n / 4)(rng);
    for (int i = 0; i < removed; ++i) {
      list.Remove(nodes[i]);
      expected.erase(nodes[i]);
    }
    for (int i = removed; i < n; ++i) {
      // Writing S does not move the node, which is how a linked list gets out of order. Nodes
      // removed above are skipped.
      if (std::bernoulli_distribution(0.3)(rng)) nodes[i]->S = std::round(key(rng));
    }
    buffer.clear();
    const int added = std::uniform_int_distribution<int>(0, 5)(rng);
    for (int i = 0; i < added; ++i) {
      buffer.push_back(garage.Make(std::round(key(rng))));
      expected.insert(buffer.back());
    }

    // Popped nodes are appended behind the new ones, so one Merge links both kinds. The order of
    // the calls matters, as Merge needs a list that is already sorted.
    list.PopUnsorted(buffer);
    list.Merge(buffer);

    std::vector<double> result = list.Keys();
    EXPECT_TRUE(std::is_sorted(result.begin(), result.end())) << fmt::format("{}", result);
    std::vector<CarNode*> walked = Walk(list);
    EXPECT_EQ(std::set<CarNode*>(walked.begin(), walked.end()), expected);
    ExpectConsistent(list);
  }
}

TEST(ListTest, NodeCarriesWhatItsOccupantPublished) {
  Car car{.id = 3, .length = 4.5, .v = 12};
  CarNode node(1, &car);
  // The node does not look through its pointer for the length: it reads 0 until a value is
  // published, although the car is 4.5 long.
  EXPECT_EQ(node.L(), 0);
  node.PublishOccupant(car.length, car.v);
  EXPECT_EQ(node.L(), 4.5);
  EXPECT_EQ(node.V(), 12);
}

TEST(ListTest, KeysValuesAndString) {
  Garage garage;
  CarList list("lane 7 vehicles");
  EXPECT_THAT(list.Keys(), IsEmpty());
  std::vector<CarNode*> nodes = garage.Fill(list, {0.5, 2});
  EXPECT_THAT(list.Keys(), ElementsAre(0.5, 2));
  EXPECT_THAT(list.Values(), ElementsAre(nodes[0]->Value, nodes[1]->Value));
  EXPECT_EQ(list.String(), "List{ID:lane 7 vehicles}");

  ListNode<int, Empty> plain(1.5, 42);
  EXPECT_EQ(plain.String(), "Node{Key:1.5, Value:42, Extra:{}}");
  ListNode<const char*, double> text(-2, "walker", 0.25);
  EXPECT_EQ(text.String(), "Node{Key:-2, Value:walker, Extra:0.25}");
  int count = 9;
  // A pointer whose target can be formatted prints the target, here 9, and not an address.
  ListNode<int*, Empty> pointer(3, &count);
  EXPECT_EQ(pointer.String(), "Node{Key:3, Value:9, Extra:{}}");
  ListNode<int*, Empty> null(3, nullptr);
  EXPECT_EQ(null.String(), "Node{Key:3, Value:<nil>, Extra:{}}");
  // Without a formatter the payload is elided; a pointer shows its address.
  CarNode car_node(0, nullptr);
  EXPECT_EQ(car_node.String(), "Node{Key:0, Value:<nil>, Extra:{...}}");
  EXPECT_EQ(nodes[0]->String(),
            fmt::format("Node{{Key:0.5, Value:{}, Extra:{{...}}}}",
                        fmt::ptr(nodes[0]->Value)));
}

}  // namespace
}  // namespace veloria::container
