#include "core/member_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Queries of several threads, and the morsels of one query, read one list at once; the
// first question on a long list builds its position index, which must happen once and be
// whole before anyone reads it.
// In odd rounds a few removals wait for their pass when the readers come: the first reader
// makes it, and every reader sees the list without them.
TEST(MemberList, ReadersOnManyThreadsShareOneIndex) {
  constexpr uint64_t kMembers = 200000;
  constexpr int kThreads = 8;
  for (int round = 0; round < 6; ++round) {
    MemberList list;
    for (uint64_t id = 0; id < kMembers; ++id) list.append(id * 3 + 1);
    const uint64_t gone = round % 2 == 1 ? 2 : 0;  // the first members, ids 1 and 4
    for (uint64_t id = 0; id < gone; ++id) list.forget(id * 3 + 1);
    std::atomic<int> waiting{kThreads};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        const uint64_t probe = static_cast<uint64_t>(t) * 1000 + 7;
        if (t % 4 == 0) {
          if (!list.contains(probe * 3 + 1) || list.contains(probe * 3 + 2) ||
              list.contains(1) != (gone == 0)) {
            wrong.fetch_add(1);
          }
        } else if (t % 4 == 1) {
          if (list.size() != kMembers - gone) wrong.fetch_add(1);
        } else if (t % 4 == 2) {
          uint64_t first = 0;
          list.for_each_while([&](uint64_t id) {
            first = id;
            return false;
          });
          if (first != gone * 3 + 1) wrong.fetch_add(1);
        } else if (list.rank(probe * 3 + 1) != probe - gone || list.rank(probe * 3)) {
          wrong.fetch_add(1);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    EXPECT_EQ(list.size(), kMembers - gone);
  }
}

// Two lists alike: members 11, 22, ... (11 * count), then 55 again when `repeat`, and with
// 22 removed when `indexed` (the removal builds the position index and leaves a hole).
void fill_twins(MemberList& a, MemberList& b, uint64_t count, bool repeat, bool indexed) {
  for (uint64_t id = 1; id <= count; ++id) {
    a.append(id * 11);
    b.append(id * 11);
  }
  if (repeat) {
    a.append(55);
    b.append(55);
  }
  if (indexed) {
    EXPECT_TRUE(a.remove(22));
    EXPECT_TRUE(b.remove(22));
  }
}

// A batch removal leaves the list as removing its ids one by one does: order, size, ranks
// and membership, whether the list is short or long, indexed or not, holds tombstones or
// repeated ids, and whether few or many leave.
TEST(MemberList, RemoveManyAgreesWithRemovingOneByOne) {
  struct Case {
    const char* name;
    uint64_t members;
    bool indexed;       // a removal before the batch built the position index
    bool repeat;        // one id appended twice
    uint64_t every;     // every n-th member leaves
  };
  const Case cases[] = {
      {"short", 20, false, false, 3},       {"long, all leave", 5000, false, false, 1},
      {"long, half leave", 5000, false, false, 2}, {"indexed, few leave", 5000, true, false, 97},
      {"indexed, many leave", 5000, true, false, 3}, {"repeated id", 5000, true, true, 5},
  };
  for (const Case& c : cases) {
    MemberList batch;
    MemberList single;
    fill_twins(batch, single, c.members, c.repeat, c.indexed);
    std::vector<uint64_t> leaving;
    for (uint64_t id = 1; id <= c.members; id += c.every) leaving.push_back(id * 11);
    leaving.push_back(7);  // not a member
    uint64_t stamp = batch.stamp();
    batch.remove_many(leaving);
    for (uint64_t id : leaving) single.remove(id);
    EXPECT_NE(batch.stamp(), stamp) << c.name;
    EXPECT_EQ(batch.to_vector(), single.to_vector()) << c.name;
    EXPECT_EQ(batch.size(), single.size()) << c.name;
    for (uint64_t id = 0; id <= c.members + 1; ++id) {
      EXPECT_EQ(batch.contains(id * 11), single.contains(id * 11)) << c.name << " " << id;
      EXPECT_EQ(batch.rank(id * 11).has_value(), single.rank(id * 11).has_value())
          << c.name << " " << id;
    }
    // The list goes on working after the batch.
    batch.append(3);
    EXPECT_TRUE(batch.contains(3)) << c.name;
    EXPECT_TRUE(batch.remove(3)) << c.name;
  }
}

// Every member handed over in member order (as a DELETE of every row hands them) empties
// the list; a batch that differs from that order in one place still leaves the list as
// removing its ids one by one does.
TEST(MemberList, RemoveManyOfTheMembersInOrder) {
  enum class Batch { InOrder, LastIsStranger, TwoSwapped, OneMissing };
  struct Case {
    const char* name;
    bool indexed;  // a removal before the batch built the position index (and left a hole)
    bool repeat;   // one id listed twice
    Batch batch;
  };
  const Case cases[] = {
      {"in order", false, false, Batch::InOrder},
      {"indexed, in order", true, false, Batch::InOrder},
      {"repeated id, in order", true, true, Batch::InOrder},
      {"last is a stranger", false, false, Batch::LastIsStranger},
      {"two swapped", true, false, Batch::TwoSwapped},
      {"one missing", false, true, Batch::OneMissing},
  };
  for (const Case& c : cases) {
    MemberList batch;
    MemberList single;
    fill_twins(batch, single, 3000, c.repeat, c.indexed);
    std::vector<uint64_t> leaving = batch.to_vector();
    switch (c.batch) {
      case Batch::InOrder: break;
      case Batch::LastIsStranger: leaving.back() = 7; break;
      case Batch::TwoSwapped: std::swap(leaving[10], leaving[11]); break;
      case Batch::OneMissing: leaving.erase(leaving.begin() + 5); break;
    }
    batch.remove_many(leaving);
    for (uint64_t id : leaving) single.remove(id);
    EXPECT_EQ(batch.to_vector(), single.to_vector()) << c.name;
    EXPECT_EQ(batch.size(), single.size()) << c.name;
    EXPECT_EQ(batch.empty(), c.batch != Batch::LastIsStranger && c.batch != Batch::OneMissing)
        << c.name;
    // The list goes on working after the batch.
    batch.append(3);
    EXPECT_TRUE(batch.contains(3)) << c.name;
    if (c.batch == Batch::InOrder) {
      EXPECT_EQ(batch.rank(3), std::optional<uint64_t>(0)) << c.name;
    }
    EXPECT_TRUE(batch.remove(3)) << c.name;
  }
}

// Moving ids to the end leaves the list as removing them and appending each in turn does,
// whether they come in member order (one pass) or not, few or many, with tombstones, with
// an id listed twice; a move that leaves the list as it was keeps its stamp.
TEST(MemberList, MoveToEndAgreesWithRemoveThenAppend) {
  enum class Pick { EveryOther, LastHalf, All, Reversed, WithStranger, Few, Repeated, Shuffled };
  struct Case {
    const char* name;
    bool indexed;  // a removal before the move built the position index (and left a hole)
    bool repeat;   // 55 is listed twice
    Pick pick;
    bool same;     // the list stays as it was
  };
  const Case cases[] = {
      {"every other, in order", false, false, Pick::EveryOther, false},
      {"every other, in order, indexed", true, false, Pick::EveryOther, false},
      {"last half, in order", false, false, Pick::LastHalf, true},
      {"last half, indexed", true, false, Pick::LastHalf, true},
      {"all, in order", false, false, Pick::All, true},
      {"reversed", true, false, Pick::Reversed, false},
      {"in order and a stranger", false, false, Pick::WithStranger, false},
      {"few", true, false, Pick::Few, false},
      {"few, no index", false, false, Pick::Few, false},
      {"an id listed twice", false, true, Pick::EveryOther, false},
      {"an id listed twice, last half", false, true, Pick::LastHalf, false},
      {"shuffled, no index", false, false, Pick::Shuffled, false},
  };
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    MemberList moved;
    MemberList single;
    fill_twins(moved, single, 3000, c.repeat, c.indexed);
    const std::vector<uint64_t> members = moved.to_vector();
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < members.size(); ++i) {
      const bool take = c.pick == Pick::EveryOther || c.pick == Pick::Reversed ||
                                c.pick == Pick::WithStranger || c.pick == Pick::Shuffled
                            ? i % 2 == 1
                        : c.pick == Pick::LastHalf ? i >= members.size() / 2
                        : c.pick == Pick::Few      ? i % 97 == 3
                                                   : true;
      if (take) ids.push_back(members[i]);
    }
    if (c.repeat && c.pick == Pick::EveryOther && std::find(ids.begin(), ids.end(), 55) == ids.end()) {
      ids.insert(ids.begin(), 55);  // the first 55 moves; the second, kept, must leave too
    }
    if (c.pick == Pick::Reversed) std::reverse(ids.begin(), ids.end());
    if (c.pick == Pick::WithStranger) ids.insert(ids.begin() + 7, 7);
    if (c.pick == Pick::Shuffled) std::shuffle(ids.begin(), ids.end(), rng);
    const uint64_t stamp = moved.stamp();
    moved.move_to_end(ids);
    for (uint64_t id : ids) single.remove(id);
    for (uint64_t id : ids) single.append(id);
    EXPECT_EQ(moved.to_vector(), single.to_vector()) << c.name;
    EXPECT_EQ(moved.size(), single.size()) << c.name;
    EXPECT_EQ(moved.to_vector() == members, c.same) << c.name;
    EXPECT_EQ(moved.stamp() == stamp, c.same) << c.name;
    for (uint64_t id : {ids.front(), ids.back(), members.front(), uint64_t{55}}) {
      EXPECT_EQ(moved.contains(id), single.contains(id)) << c.name << " " << id;
      EXPECT_EQ(moved.rank(id).has_value(), single.rank(id).has_value()) << c.name << " " << id;
    }
    // The list goes on working after the move.
    moved.append(3);
    EXPECT_TRUE(moved.remove(3)) << c.name;
    EXPECT_TRUE(moved.remove(ids.back())) << c.name;
  }
}

// One row updated at a time moves its member alone, with no read between the moves: each
// move's removal waits with those before it (an id moved again, a forgotten one among
// them), and the list read at the end is what removing and appending each gives.
TEST(MemberList, SmallMovesWithoutReadsLeaveTheListOfRemoveThenAppend) {
  for (const bool indexed : {false, true}) {
    MemberList list;
    std::vector<uint64_t> ref;
    for (uint64_t id = 0; id < 1000; ++id) {
      list.append(id);
      ref.push_back(id);
    }
    if (indexed) {
      EXPECT_TRUE(list.contains(5));  // builds the position index
    }
    std::mt19937_64 rng(11);
    for (int step = 0; step < 300; ++step) {
      const uint64_t id = rng() % 1000;
      if (step % 37 == 36) {
        list.forget(id);
        std::erase(ref, id);
        continue;
      }
      const uint64_t one[] = {id};
      list.move_to_end(one);
      std::erase(ref, id);
      ref.push_back(id);
    }
    EXPECT_EQ(list.to_vector(), ref) << indexed;
    EXPECT_EQ(list.size(), ref.size()) << indexed;
    EXPECT_TRUE(list.contains(ref.back())) << indexed;
  }
}

// Removals by forget on a long list wait for one pass; until it, appends and empty() must
// see the list as if each had been done at once. Each case forgets and appends without
// reading, then reads once.
TEST(MemberList, ForgottenIdsLeaveInOnePass) {
  struct Case {
    const char* name;
    std::vector<int64_t> steps;  // > 0 appends that id, < 0 forgets it
    std::vector<uint64_t> after;  // members past the long run 1000..1099 that is kept
    bool drop_run;                // the case forgets the whole run
  };
  std::vector<int64_t> run_gone;
  for (int64_t id = 1000; id < 1100; ++id) run_gone.push_back(-id);
  std::vector<int64_t> all_gone_then_back = run_gone;
  all_gone_then_back.push_back(1050);
  all_gone_then_back.push_back(7);
  const Case cases[] = {
      {"forgotten then put again", {-1000, 1000, -1001}, {1000}, false},
      {"put again, forgotten again", {-1000, 1000, 5, -1000}, {5}, false},
      {"no member", {-3, 4}, {4}, false},
      {"twice listed", {1000, -1000, 1000}, {1000}, false},
      {"every member", run_gone, {}, true},
      {"every member, then two", all_gone_then_back, {1050, 7}, true},
  };
  for (const Case& c : cases) {
    MemberList list;
    std::vector<uint64_t> ref;
    for (uint64_t id = 1000; id < 1100; ++id) list.append(id);
    for (int64_t step : c.steps) {
      if (step > 0) {
        list.append(static_cast<uint64_t>(step));
      } else {
        list.forget(static_cast<uint64_t>(-step));
      }
    }
    if (!c.drop_run) {
      for (uint64_t id = 1000; id < 1100; ++id) {
        if (std::find(c.steps.begin(), c.steps.end(), -static_cast<int64_t>(id)) == c.steps.end()) {
          ref.push_back(id);
        }
      }
    }
    ref.insert(ref.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(list.empty(), ref.empty()) << c.name;
    EXPECT_EQ(list.to_vector(), ref) << c.name;
    EXPECT_EQ(list.size(), ref.size()) << c.name;
  }
  // One id listed many times is every member: forgetting it empties the list at once.
  MemberList same;
  for (int i = 0; i < 100; ++i) same.append(5);
  same.forget(5);
  EXPECT_TRUE(same.empty());
  same.append(6);
  EXPECT_FALSE(same.empty());
  EXPECT_EQ(same.to_vector(), std::vector<uint64_t>{6});
}

// Random appends (some of ids already present), removals one by one and in batches, checked
// after every step against a plain vector: the order, the size, membership and ranks that
// order the members as the list does. Few distinct ids are drawn (consecutive ones in even
// rounds, so that they crowd the index's probe runs), so appends repeat ids and lists cross
// the index threshold both ways. A failing run is cut down to a short sequence of steps and
// printed. QV_MEMBER_LIST_ROUNDS runs more rounds.
struct ListStep {
  enum Kind { Append, Remove, Forget, RemoveMany, MoveToEnd } kind;
  std::vector<uint64_t> ids;
};

std::string describe(const std::vector<ListStep>& steps) {
  std::string out;
  for (const ListStep& s : steps) {
    out += s.kind == ListStep::Append   ? "append"
           : s.kind == ListStep::Remove ? "remove"
           : s.kind == ListStep::Forget ? "forget"
           : s.kind == ListStep::MoveToEnd ? "move_to_end"
                                        : "remove_many";
    for (uint64_t id : s.ids) out += " " + std::to_string(id);
    out += "; ";
  }
  return out;
}

// The first step after which the list and the reference disagree, or none.
std::optional<size_t> first_disagreement(const std::vector<ListStep>& steps,
                                         const std::vector<uint64_t>& universe) {
  MemberList list;
  std::vector<uint64_t> ref;
  for (size_t n = 0; n < steps.size(); ++n) {
    const ListStep& s = steps[n];
    if (s.kind == ListStep::Append) {
      list.append(s.ids[0]);
      ref.push_back(s.ids[0]);
    } else if (s.kind == ListStep::Remove) {
      bool had = std::find(ref.begin(), ref.end(), s.ids[0]) != ref.end();
      std::erase(ref, s.ids[0]);
      if (list.remove(s.ids[0]) != had) return n;
    } else if (s.kind == ListStep::Forget) {
      list.forget(s.ids[0]);
      std::erase(ref, s.ids[0]);
    } else if (s.kind == ListStep::MoveToEnd) {
      list.move_to_end(s.ids);
      for (uint64_t id : s.ids) std::erase(ref, id);
      ref.insert(ref.end(), s.ids.begin(), s.ids.end());
    } else {
      list.remove_many(s.ids);
      for (uint64_t id : s.ids) std::erase(ref, id);
    }
    // Removals that wait are settled by the next read: most steps read nothing, so that
    // several wait at once, and empty() must answer without the read.
    if (list.empty() != ref.empty()) return n;
    if (n % 3 != 2 && n + 1 != steps.size()) continue;
    // The last members read from the end, past tombstones and removals still waiting (read
    // first, before anything settles them).
    for (size_t k : {size_t{1}, size_t{5}, ref.size() + 1}) {
      const size_t from = ref.size() - std::min(k, ref.size());
      if (list.last(k) != std::vector<uint64_t>(ref.begin() + static_cast<std::ptrdiff_t>(from),
                                                ref.end())) {
        return n;
      }
    }
    if (list.to_vector() != ref || list.size() != ref.size()) return n;
    if (n % 29 != 28 && n + 1 != steps.size()) continue;
    std::optional<uint64_t> last_rank;
    for (uint64_t id : universe) {
      const auto count = std::count(ref.begin(), ref.end(), id);
      if (list.contains(id) != (count > 0)) return n;
      std::optional<uint64_t> r = list.rank(id);
      if (count != 1 && r) return n;
    }
    // Ranks, where given, follow member order.
    for (uint64_t id : ref) {
      std::optional<uint64_t> r = list.rank(id);
      if (!r) continue;
      if (last_rank && *r <= *last_rank) return n;
      last_rank = r;
    }
  }
  return std::nullopt;
}

TEST(MemberList, RandomStepsAgreeWithAPlainList) {
  const char* env = std::getenv("QV_MEMBER_LIST_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 40;
  for (int round = 0; round < rounds; ++round) {
    std::mt19937_64 rnd(1000 + round);
    // Ids from a small universe, so that appends repeat ids and lists pass the index
    // threshold both ways; multiplied so they are not consecutive slots of the table.
    std::vector<uint64_t> universe(40 + rnd() % 200);
    for (size_t i = 0; i < universe.size(); ++i) {
      universe[i] = round % 2 == 0 ? i : i * 0x9E3779B97F4A7C15ull;
    }
    std::vector<ListStep> steps;
    // The list as the steps leave it, so that moves can name members in member order, as an
    // update's scan meets them.
    std::vector<uint64_t> sim;
    const size_t length = 150 + rnd() % 250;
    for (size_t i = 0; i < length; ++i) {
      const unsigned pick = rnd() % 100;
      auto id = [&] { return universe[rnd() % universe.size()]; };
      if (pick < 58) {
        steps.push_back({ListStep::Append, {id()}});
        sim.push_back(steps.back().ids[0]);
      } else if (pick < 70) {
        steps.push_back({ListStep::Remove, {id()}});
        std::erase(sim, steps.back().ids[0]);
      } else if (pick < 88) {
        steps.push_back({ListStep::Forget, {id()}});
        std::erase(sim, steps.back().ids[0]);
      } else if (pick < 94) {
        ListStep many{ListStep::RemoveMany, {}};
        for (size_t k = rnd() % 30; k > 0; --k) many.ids.push_back(id());
        for (uint64_t x : many.ids) std::erase(sim, x);
        steps.push_back(std::move(many));
      } else {
        // Members in order, each kept with one chance in `every`; now and then a stranger,
        // or ids drawn at random instead.
        ListStep move{ListStep::MoveToEnd, {}};
        const unsigned every = 1 + static_cast<unsigned>(rnd() % 4);
        if (rnd() % 4 == 0) {
          for (size_t k = rnd() % 30; k > 0; --k) move.ids.push_back(id());
        } else {
          for (uint64_t x : sim) {
            if (rnd() % every == 0) move.ids.push_back(x);
          }
          if (rnd() % 5 == 0) move.ids.insert(move.ids.begin(), id());
        }
        for (uint64_t x : move.ids) std::erase(sim, x);
        sim.insert(sim.end(), move.ids.begin(), move.ids.end());
        steps.push_back(std::move(move));
      }
    }
    std::optional<size_t> bad = first_disagreement(steps, universe);
    if (!bad) continue;
    // Shrink: drop steps while the disagreement stays.
    steps.resize(*bad + 1);
    for (size_t i = steps.size(); i-- > 0;) {
      std::vector<ListStep> fewer = steps;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      if (first_disagreement(fewer, universe)) steps = std::move(fewer);
    }
    FAIL() << "round " << round << ": " << describe(steps);
  }
}

// A batch of writes undone latest first, as a failed batch's log write undoes them: each
// member a write moved (to the end, or out of the list) goes back to the place place_of gave
// before the write, and the list is what it was before that write. Lists start short (no
// position index), long (one) and just short of the index, growing past it in the batch.
TEST(MemberList, PutBackUndoesMovesLatestFirst) {
  std::mt19937_64 rng(11);
  for (size_t start : {5u, 40u, 60u, 70u, 300u}) {
    for (int round = 0; round < 20; ++round) {
      MemberList list;
      uint64_t next_id = 1;
      for (size_t i = 0; i < start; ++i) list.append(next_id++);
      struct Write {
        uint64_t id;
        std::optional<MemberList::Place> place;  // none: a new member appended
        std::vector<uint64_t> before;
      };
      std::vector<Write> writes;
      const int steps = 1 + static_cast<int>(rng() % 120);
      for (int k = 0; k < steps; ++k) {
        std::vector<uint64_t> now = list.to_vector();
        Write w{0, std::nullopt, now};
        const uint64_t pick = rng() % 10;
        if (now.empty() || pick < 2) {
          w.id = next_id++;
          list.append(w.id);
        } else {
          w.id = now[rng() % now.size()];
          w.place = list.place_of(w.id);
          ASSERT_TRUE(w.place.has_value());
          if (w.place->slot) list.hold_slots();
          ASSERT_TRUE(list.remove(w.id));
          if (pick >= 4) list.append(w.id);  // else it moved to another collection
        }
        if (pick == 9) (void)list.contains(w.id);  // a reader may build the index meanwhile
        writes.push_back(std::move(w));
      }
      for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
        (void)list.remove(it->id);
        if (it->place) {
          list.put_back(it->id, *it->place);
          if (it->place->slot) list.release_slots();
        }
        ASSERT_EQ(list.to_vector(), it->before) << "start " << start << " round " << round;
        ASSERT_EQ(list.size(), it->before.size());
      }
    }
  }
}

// A kept record matches a list while its stamp holds, so no change of any list may give a
// stamp some list had before: not after the list is moved (both the list that took it over
// and the emptied one change on), not in a copy, not on another thread. More changes than
// a list takes stamps for at once are made, so that each list needs several.
TEST(MemberList, StampsNeverRepeat) {
  std::set<uint64_t> seen;
  auto changed = [&](const MemberList& l) { return seen.insert(l.stamp()).second; };
  constexpr uint64_t kChanges = 3000;
  MemberList a;
  EXPECT_TRUE(changed(a));
  for (uint64_t i = 0; i < kChanges; ++i) {
    a.append(i);
    ASSERT_TRUE(changed(a)) << i;
  }
  const uint64_t before_move = a.stamp();
  MemberList b(std::move(a));
  EXPECT_EQ(b.stamp(), before_move);  // the same members, so facts about them still hold
  EXPECT_TRUE(changed(a));
  MemberList c;
  c = std::move(b);
  EXPECT_EQ(c.stamp(), before_move);
  EXPECT_TRUE(changed(b));
  MemberList d = c;
  EXPECT_TRUE(changed(d));
  MemberList e;
  e = c;
  EXPECT_TRUE(changed(e));
  for (uint64_t i = 0; i < kChanges; ++i) {
    for (MemberList* l : {&a, &b, &c, &d, &e}) {
      if (i % 3 == 2) {
        l->remove(i - 1);
      } else {
        l->append(kChanges + i);
      }
      ASSERT_TRUE(changed(*l)) << i;
    }
  }
  // Lists changed on two threads at once.
  std::vector<uint64_t> stamps[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&stamps, t] {
      MemberList l;
      for (uint64_t i = 0; i < kChanges; ++i) {
        l.append(i);
        stamps[t].push_back(l.stamp());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::vector<uint64_t>& v : stamps) {
    for (uint64_t s : v) ASSERT_TRUE(seen.insert(s).second) << s;
  }
}

}  // namespace
}  // namespace qv
