#include "core/compact_member_plan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json_members.h"

namespace qv {
namespace {

bool same_plan(const std::optional<SplicePlan>& a, const std::optional<SplicePlan>& b,
               size_t n_edits) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->close != b->close || a->has_members != b->has_members) return false;
  for (size_t e = 0; e < n_edits; ++e) {
    const SplicePlan::Hit& x = a->hits[e];
    const SplicePlan::Hit& y = b->hits[e];
    if (x.found != y.found) return false;
    if (x.found && (x.begin != y.begin || x.end != y.end)) return false;
  }
  return true;
}

std::string describe(const std::optional<SplicePlan>& p, size_t n_edits) {
  if (!p) return "none";
  std::string s = "close " + std::to_string(p->close) + (p->has_members ? " members" : " empty");
  for (size_t e = 0; e < n_edits; ++e) {
    const SplicePlan::Hit& h = p->hits[e];
    s += h.found ? " [" + std::to_string(h.begin) + "," + std::to_string(h.end) + ")" : " -";
  }
  return s;
}

// What the compact plan gets wrong on a text, on either road (the sixteen-byte compares
// and the road this machine takes), against the member walk; empty when nothing.
std::string fault(std::string_view t, std::span<const MemberEdit> edits) {
  const std::optional<SplicePlan> want = plan_member_edits(t, edits);
  const std::optional<SplicePlan> got = plan_member_edits_of_stored(t, edits);
  if (!same_plan(want, got, edits.size())) {
    return "want " + describe(want, edits.size()) + "\ngot  " + describe(got, edits.size());
  }
  SplicePlan chosen;
  SplicePlan narrow;
  const bool compact = plan_compact_member_edits(t, edits, chosen);
  if (compact != compact_member_plan_detail::plan_with_sixteen_byte_compares(t, edits, narrow)) {
    return "the two roads disagree on whether the text is compact";
  }
  if (compact && !same_plan(want, narrow, edits.size())) {
    return "want " + describe(want, edits.size()) + "\nnarrow " + describe(narrow, edits.size());
  }
  return "";
}

// Texts a reader accepts, compact and flat or not: the plan is the member walk's.
TEST(PlanMemberEditsOfStored, AgreesWithTheMemberWalk) {
  const std::string pad(70, 'p');
  const std::string texts[] = {
      R"({})",
      R"({"bio":"x"})",
      R"({"bio":1,"bio":"two"})",  // the last of a repeated key
      R"({"xbio":1,"bi":2,"bio2":3})",  // keys that only look alike
      R"({"a":"\"bio\":1","bio":null})",
      R"({"a":"bio:","b":"{\"bio\":[]}"})",
      R"({"a":{"bio":1},"bio":[1,{"bio":2}]})",  // nested: only the top level counts
      R"({"a":"}","bio":true,"c":"{"})",
      R"({"a" : 1, "bio" : "s" })",
      " {\"bio\":1}\n",
      R"({"b\u0069o":7})",  // an escaped spelling is the same key
      R"({"":5,"bio":-1.5e3})",
      R"({"s":"with spaces: and, commas","bio":"é ü"})",
      // Keys and values across the 64-byte blocks the compares read.
      "{\"a\":\"" + pad.substr(0, 55) + "\",\"bio\":12345,\"z\":\"" + pad + "\"}",
      "{\"a\":\"" + pad.substr(0, 58) + "\",\"bio\":\"v\"}",
      "{\"a\":\"" + pad.substr(0, 60) + "\",\"_updated_unix\":1797415276589}",
      "{\"a\":\"" + std::string(5000, 'q') + "\",\"bio\":1}",
  };
  const std::vector<std::vector<MemberEdit>> edit_lists = {
      {{"bio", "\"new\""}, {"_updated_unix", "1"}},
      {{"", "0"}},
      {{"a", "1"}, {"bio", "2"}, {"z", "3"}},
  };
  for (const std::string& t : texts) {
    for (const std::vector<MemberEdit>& edits : edit_lists) {
      EXPECT_EQ(fault(t, edits), "") << t;
    }
  }
}

// Random objects from a few keys that look alike, values of every kind (strings with
// quotes, colons and braces inside, nested values, escapes, white space), at lengths that
// put members across block edges. A disagreement is shrunk member by member and printed.
TEST(PlanMemberEditsOfStored, AgreesWithTheMemberWalkOnRandomObjects) {
  const char* keys[] = {"bio", "bi", "xbio", "bio2", "_updated_unix", "", "n", "age"};
  std::mt19937_64 rng(20261216);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto quoted = [](size_t n, char c) {
    std::string s(n + 2, c);
    s.front() = s.back() = '"';
    return s;
  };
  auto value = [&]() -> std::string {
    switch (pick(9)) {
      case 0: return std::to_string(static_cast<int64_t>(rng() % 2000000) - 1000000);
      case 1: return "true";
      case 2: return "null";
      case 3: return quoted(pick(90), 'v');
      case 4: return "\"a:b,c}d{e]f\"";
      case 5: return "\"q\\\"bio\\\":1\"";
      case 6: return "{\"bio\":[1,2],\"n\":{}}";
      case 7: return "[\"bio\",3]";
      default: return quoted(pick(8), ' ');
    }
  };
  auto render = [](const std::vector<std::pair<std::string, std::string>>& members, bool spaced) {
    std::string t = "{";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) t += spaced ? ", " : ",";
      t += "\"" + members[i].first + "\"" + (spaced ? " : " : ":") + members[i].second;
    }
    return t + "}";
  };
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::pair<std::string, std::string>> members(pick(10));
    for (auto& [k, v] : members) {
      k = keys[pick(std::size(keys))];
      v = value();
    }
    const bool spaced = pick(10) == 0;
    std::vector<MemberEdit> edits(1 + pick(3));
    for (MemberEdit& e : edits) e = MemberEdit{keys[pick(std::size(keys))], "0"};
    auto disagrees = [&](const std::vector<std::pair<std::string, std::string>>& ms) {
      return !fault(render(ms, spaced), edits).empty();
    };
    if (!disagrees(members)) continue;
    for (size_t i = 0; i < members.size();) {
      auto fewer = members;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      if (disagrees(fewer)) {
        members = std::move(fewer);
      } else {
        ++i;
      }
    }
    const std::string t = render(members, spaced);
    std::string names;
    for (const MemberEdit& e : edits) names += " \"" + std::string(e.key) + "\"";
    FAIL() << "round " << round << ": " << t << "\nedits" << names << "\n" << fault(t, edits);
  }
}

}  // namespace
}  // namespace qv
