// The field filters (WhereEq .. ArrayContains, Like, WhereIsNull): they narrow the working
// set in place, keeping order and duplicates. In a collection's scope an equality, IN or
// range filter on an indexed field takes its ids from the index when the index can answer
// exactly; otherwise each document decides.
#include <absl/container/flat_hash_set.h>

#include "core/database.h"
#include "exec/index_answer.h"
#include "exec/index_seed.h"
#include "exec/step_predicate.h"
#include "exec/step_run.h"

namespace qv {

namespace {

const std::string& filter_field(const Step& step) {
  return *std::visit(
      [](const auto& s) -> const std::string* {
        if constexpr (requires { s.field; }) {
          return &s.field;
        } else {
          return nullptr;
        }
      },
      step.value());
}

bool index_capable(const Step& step) {
  return step.get_if<Step::WhereEq>() != nullptr || step.get_if<Step::WhereIn>() != nullptr ||
         range_field(step) != nullptr;
}

void keep_members(std::vector<uint64_t>& ws, const absl::flat_hash_set<uint64_t>& set) {
  std::erase_if(ws, [&](uint64_t id) { return !set.contains(id); });
}

// Keeps the ids whose document passes the step, in order.
void narrow_by_documents(StepRun& run, const Step& step, const std::string& field,
                         bool plain_only) {
  FieldValues values(run.db, run.ws, {field}, plain_only);
  size_t kept = 0;
  for (size_t i = 0; i < run.ws.size(); ++i) {
    const std::optional<JsonValue>& v = values.read(i)[0];
    if (filter_holds(step, v ? &*v : nullptr)) run.ws[kept++] = run.ws[i];
  }
  run.ws.resize(kept);
}

void run_like(StepRun& run, size_t pos) {
  const Step::Like& like = *run.steps[pos].get_if<Step::Like>();
  // The limit a later Take sets: the text indexes gather no more candidates than that.
  std::optional<uint64_t> limit;
  for (size_t i = pos + 1; i < run.steps.size(); ++i) {
    const Step& s = run.steps[i];
    if (is_runner_step(s) && s.get_if<Step::ScoreProject>() == nullptr) continue;
    if (const Step::Take* t = s.get_if<Step::Take>()) limit = t->count;
    break;
  }
  // seam: the GIN way (the field's trigram postings give the candidates, and fill an empty
  // set only when this is the run's first step) and the signature way
  // (like_signature_candidates under `limit`, then text_contains over the index's texts)
  // arrive with the text indexes. Until a field has one, the documents decide.
  (void)limit;
  if (run.ws.empty()) return;
  narrow_by_documents(run, run.steps[pos], like.field, true);
}

}  // namespace

void run_field_filter(StepRun& run, size_t pos) {
  const Step& step = run.steps[pos];
  if (step.get_if<Step::Like>() != nullptr) {
    run_like(run, pos);
    return;
  }
  if (run.ws.empty()) return;
  const std::string& field = filter_field(step);
  if (run.scoped && index_capable(step)) {
    if (FieldIndexRef index = field_index(run.db, run.collection, field)) {
      if (std::optional<std::vector<uint64_t>> ids = index_filter_ids(index, step)) {
        absl::flat_hash_set<uint64_t> set(ids->begin(), ids->end());
        keep_members(run.ws, set);
        return;
      }
    }
  }
  narrow_by_documents(run, step, field, false);
}

}  // namespace qv
