#include "exec/bounded_filters.h"

#include <algorithm>
#include <span>
#include <vector>

#include "core/database.h"
#include "exec/field_index.h"
#include "exec/index_answer.h"
#include "exec/step_run.h"

namespace qv {

namespace {

// The filters that decide each document alone and cheaply: LIKE is left out, since its
// indexes gather their candidates for the whole set at each run.
bool stops_early(const Step& s) {
  return is_field_filter_step(s) && s.get_if<Step::Like>() == nullptr;
}

// Where the run of such filters from `pos` ends (positions already answered pass).
size_t filter_run_end(const StepRun& run, size_t pos) {
  size_t end = pos;
  while (end < run.steps.size() &&
         (run.answered.contains(end) || stops_early(run.steps[end]))) {
    ++end;
  }
  return end;
}

// The positions of the run of such filters from `pos` to its `end`, answered ones left out.
std::vector<size_t> filter_positions(const StepRun& run, size_t pos, size_t end) {
  std::vector<size_t> positions;
  for (size_t p = pos; p < end; ++p) {
    if (!run.answered.contains(p)) positions.push_back(p);
  }
  return positions;
}

// The positions of the run of such filters from `pos`, and the position where it ends.
std::vector<size_t> filter_run(const StepRun& run, size_t pos, size_t& end) {
  end = filter_run_end(run, pos);
  return filter_positions(run, pos, end);
}

// The first chunk tests twice as many ids as are wanted, or as many as an index's share of
// the set says should hold them, and at least this many; each next one twice as many.
constexpr uint64_t kFirstChunkMin = 16;

// Tests the ids that next(n) hands out (up to n at a time, none once they run out) against
// the filters at `positions`, until `need` pass or `budget` ids were tested. `size`: how many
// ids there are; the budget, when there is one, is also how many of them an index passes.
// The passing ids in order, cut to `need`; none when the budget ran out first.
template <class Next>
std::optional<std::vector<uint64_t>> first_passing(const StepRun& run,
                                                   std::span<const size_t> positions,
                                                   uint64_t need, uint64_t budget, uint64_t size,
                                                   Next&& next) {
  std::vector<uint64_t> out;
  uint64_t tested = 0;
  uint64_t chunk = 2 * need;
  if (budget != UINT64_MAX && budget > 0) {
    // need / (budget / size) ids hold `need` passing ones when they pass as often as the
    // index's share; an eighth more covers most of the chance.
    const double expected = static_cast<double>(need) * static_cast<double>(size) /
                            static_cast<double>(budget);
    chunk = static_cast<uint64_t>(std::min(expected * 1.125 + 2, 2.0 * static_cast<double>(size)));
  }
  chunk = std::max(kFirstChunkMin, chunk);
  while (out.size() < need) {
    if (tested >= budget) return std::nullopt;
    std::vector<uint64_t> ids = next(std::min(chunk, budget - tested));
    if (ids.empty()) break;
    tested += ids.size();
    for (size_t p : positions) {
      ids = run_step_over(run.db, run.steps[p], std::move(ids), run.collection, false);
      if (ids.empty()) break;
    }
    out.insert(out.end(), ids.begin(), ids.end());
    chunk = std::min(chunk * 2, UINT64_MAX / 4);
  }
  if (out.size() > need) out.resize(static_cast<size_t>(need));
  return out;
}

// How many ids may be read through their documents before the filters' indexes would have
// answered for less: as many as the smallest index answer among them holds (an index id costs
// about what a document's test does), all of them where no filter has an index. None where an
// index's answer size is not known cheaply, or where an equality's list at the head of a
// collection serves better as it stands (`seed`: the set is a collection's members). Out
// of a collection's scope the filters read the documents in any case.
std::optional<uint64_t> read_budget(const StepRun& run, std::span<const size_t> positions,
                                    bool seed) {
  uint64_t budget = UINT64_MAX;
  if (!seed && !run.scoped) return budget;
  for (size_t p : positions) {
    const Step& s = run.steps[p];
    const std::string* field = range_field(s);
    if (const auto* eq = s.get_if<Step::WhereEq>()) field = &eq->field;
    if (const auto* in = s.get_if<Step::WhereIn>()) field = &in->field;
    if (field == nullptr) continue;
    FieldIndexRef index = field_index(run.db, run.collection, *field);
    if (!index) continue;
    if (seed && s.get_if<Step::WhereEq>() != nullptr) return std::nullopt;
    std::optional<uint64_t> n = index_answer_count(index, s, budget);
    if (!n) return std::nullopt;
    budget = std::min(budget, *n);
  }
  return budget;
}

}  // namespace

std::optional<SeedResult> bounded_filter_seed(const StepRun& run, size_t pos,
                                              uint64_t collection_id) {
  const Database& db = run.db;
  if (db.has_topology() || !run.may_take) return std::nullopt;
  // The bound first: a run that no Take bounds (most long ones) is not listed at all.
  const size_t end = filter_run_end(run, pos + 1);
  if (end == pos + 1) return std::nullopt;
  std::optional<uint64_t> need = documents_bound(run, end - 1);
  auto it = db.collections.find(collection_id);
  if (!need || it == db.collections.end() || *need >= it->second.size()) return std::nullopt;
  std::vector<size_t> positions = filter_positions(run, pos + 1, end);
  if (positions.empty()) return std::nullopt;
  std::optional<uint64_t> budget = read_budget(run, positions, true);
  if (!budget) return std::nullopt;
  const MemberList& members = it->second;
  size_t at = 0;
  std::optional<std::vector<uint64_t>> ids =
      first_passing(run, positions, *need, *budget, members.size(), [&](uint64_t n) {
        // Each chunk walks the list from its start: the chunks grow twice as large each
        // time, so the walks add up to twice the members read at most.
        std::vector<uint64_t> chunk;
        size_t i = 0;
        members.for_each_while([&](uint64_t id) {
          if (i++ >= at) chunk.push_back(id);
          return chunk.size() < n;
        });
        at += chunk.size();
        return chunk;
      });
  if (!ids) return std::nullopt;
  SeedResult out{std::move(*ids), {}};
  for (size_t p : positions) out.answered.push_back(p - (pos + 1));
  return out;
}

bool run_bounded_filters(StepRun& run, size_t pos) {
  // A set of a chunk or two gains nothing: it is read whole as it always was.
  if (!run.may_take || run.ws.size() < 4 * kFirstChunkMin || !stops_early(run.steps[pos])) {
    return false;
  }
  StepRun::FilterRunSeen& seen = run.filter_run_seen;
  if (pos >= seen.end) {
    seen = {};
    seen.end = filter_run_end(run, pos);
    seen.need = documents_bound(run, seen.end - 1);
  }
  if (seen.declined || !seen.need || *seen.need >= run.ws.size() / 2) return false;
  const uint64_t need = *seen.need;
  size_t end = 0;
  std::vector<size_t> positions = filter_run(run, pos, end);
  std::optional<uint64_t> budget = read_budget(run, positions, false);
  if (!budget) {
    seen.declined = true;
    return false;
  }
  size_t at = 0;
  std::optional<std::vector<uint64_t>> ids =
      first_passing(run, positions, need, *budget, run.ws.size(), [&](uint64_t n) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, run.ws.size() - at));
        std::vector<uint64_t> chunk(run.ws.begin() + static_cast<std::ptrdiff_t>(at),
                                    run.ws.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        return chunk;
      });
  if (!ids) {
    seen.declined = true;
    return false;
  }
  run.ws = std::move(*ids);
  for (size_t p : positions) run.answered.insert(p);
  return true;
}

}  // namespace qv
