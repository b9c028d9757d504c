// The inspector's store: what it keeps, what it drops first, and how much.
#include "inspect/event_store.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::inspect {
namespace {

SeenRequest Post() { return {.method = "POST", .path = "/hook"}; }

std::vector<std::uint64_t> Ids(const EventStore& store) {
  std::vector<std::uint64_t> ids;
  for (const auto& event : store.events()) ids.push_back(event->id);
  return ids;
}

TEST(EventStore, KeepsTheNewestEventsUpToTheCount) {
  EventStore store(3, 1 << 20);
  for (int i = 0; i < 5; ++i) store.Add("push", "github", {}, {}, Post(), "x");
  EXPECT_EQ(Ids(store), (std::vector<std::uint64_t>{5, 4, 3}));
  EXPECT_EQ(store.body_bytes(), 3u);
  EXPECT_EQ(store.Find(2), nullptr);
  ASSERT_NE(store.Find(4), nullptr);
  EXPECT_EQ(store.Find(4)->id, 4u);
  EXPECT_EQ(store.Find(6), nullptr);
  EXPECT_EQ(store.Find(0), nullptr);
}

TEST(EventStore, DropsTheOldestPastTheBodyBudgetAnswersIncluded) {
  EventStore store(100, 100);
  store.Add("a", "", {}, {}, Post(), std::string(40, 'a'));
  store.Add("b", "", {}, {}, Post(), std::string(40, 'b'));
  EXPECT_EQ(Ids(store), (std::vector<std::uint64_t>{2, 1}));
  // An answer's body counts too: the oldest goes to make room.
  ASSERT_NE(
      store.Answer(2, {.status_code = 200,
                       .body = std::string(30, 'c'),
                       .latency = std::chrono::milliseconds(5)}),
      nullptr);
  EXPECT_EQ(Ids(store), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(store.body_bytes(), 70u);
  EXPECT_EQ(store.Find(2)->answer->latency.count(), 5);
  EXPECT_EQ(store.Find(2)->answer->body, std::string(30, 'c'));
  // The answer of an event already dropped is let go.
  EXPECT_EQ(store.Answer(1, {.status_code = 200}), nullptr);
}

TEST(EventStore, ABodyLargerThanTheBudgetIsKeptCut) {
  EventStore store(100, 100);
  store.Add("a", "", {}, {}, Post(), std::string(10, 'a'));
  const auto big = store.Add("b", "", {}, {}, Post(), std::string(250, 'b'));
  EXPECT_TRUE(big->request.body_cut);
  EXPECT_EQ(big->request.body, std::string(100, 'b'));
  EXPECT_EQ(Ids(store), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(store.body_bytes(), 100u);
  const auto small = store.Add("c", "", {}, {}, Post(), "c");
  EXPECT_FALSE(small->request.body_cut);
  EXPECT_EQ(Ids(store), (std::vector<std::uint64_t>{3}));
  // Dropped from the list, an event someone holds is still whole (a replay
  // on its way reports it).
  EXPECT_EQ(big->request.body, std::string(100, 'b'));
}

TEST(EventStore, IdsAreNeverReused) {
  EventStore store;
  store.Add("a", "", {}, {}, Post(), "");
  store.Add("b", "", {}, {}, Post(), "");
  store.Clear();
  EXPECT_TRUE(store.events().empty());
  EXPECT_EQ(store.body_bytes(), 0u);
  EXPECT_EQ(store.Find(1), nullptr);
  EXPECT_EQ(store.Add("c", "", 1, {}, Post(), "")->id, 3u);
  EXPECT_EQ(store.Find(3)->replay_of, 1u);
}

}  // namespace
}  // namespace qv::inspect
