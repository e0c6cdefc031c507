#include "core/change_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/database.h"

namespace qv {
namespace {

// The list a plain scan keeps: what every listener saw before the set was added.
void push_by_scan(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

// Random adds from a pool larger than the scan limit, with clears and hand-overs in between,
// so that the list goes past the limit, comes back under it and refills with names it held.
TEST(PendingNames, KeepsFirstSeenOrderAcrossTheSwitchToTheSet) {
  std::mt19937 rng(51);
  for (int round = 0; round < 40; ++round) {
    const int pool = 1 + static_cast<int>(rng() % 120);
    PendingNames list;
    std::vector<std::string> ref;
    for (int step = 0; step < 600; ++step) {
      const unsigned roll = rng() % 100;
      if (roll == 0) {
        list.clear();
        ref.clear();
      } else if (roll == 1) {
        ASSERT_EQ(list.take(), ref) << "round " << round << " step " << step;
        ref.clear();
        ASSERT_TRUE(list.empty());
      } else {
        const std::string s = "c/" + std::to_string(rng() % pool);
        list.push(s);
        push_by_scan(ref, s);
      }
      ASSERT_TRUE(list == ref) << "round " << round << " step " << step;
    }
  }
}

struct Recorder : ChangeListener {
  std::vector<ChangeSet> calls;
  void on_change(const ChangeSet& c) override { calls.push_back(c); }
};

// One batch of puts and removals past the scan limit: a slug put twice, removed, then put
// again is reported once, where it first appeared; collections come in first-seen order.
TEST(PendingNames, ABatchOfWritesReportsEachSlugOnceInFirstSeenOrder) {
  Database db;
  auto rec = std::make_shared<Recorder>();
  db.listeners.emplace_back(1, rec);
  std::vector<std::string> slugs;
  db.bulk = 1;
  for (int i = 0; i < 40; ++i) {
    const std::string slug = (i % 3 == 0 ? "b/" : "a/") + std::to_string(i);
    db.put(slug, "{}");
    slugs.push_back(slug);
  }
  for (int i = 0; i < 40; i += 2) db.put(slugs[i], R"({"again":1})");
  for (int i = 0; i < 40; i += 5) db.apply_remove(slugs[i]);
  db.put(slugs[0], "{}");
  db.put("solo", "{}");
  db.apply_remove("a/late");  // never stored, still reported
  db.bulk = 0;
  db.after_write();
  slugs.push_back("solo");
  slugs.push_back("a/late");
  ASSERT_EQ(rec->calls.size(), 1u);
  EXPECT_EQ(rec->calls[0].slugs, slugs);
  EXPECT_EQ(rec->calls[0].collections, (std::vector<std::string>{"b", "a"}));

  // The next batch starts afresh: names of the last one are reported again.
  db.bulk = 1;
  db.put(slugs[39], "{}");
  db.put(slugs[1], "{}");
  db.bulk = 0;
  db.after_write();
  ASSERT_EQ(rec->calls.size(), 2u);
  EXPECT_EQ(rec->calls[1].slugs, (std::vector<std::string>{slugs[39], slugs[1]}));
  EXPECT_EQ(rec->calls[1].collections, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace qv
