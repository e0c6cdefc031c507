// A build's neighbour list that has passed its bound, chosen again by the selection heuristic
// over its members nearest first (hnsw_builder.cpp). The heuristic leaves a list as its kept
// members followed by its set-aside ones, each group nearest first; the builder remembers how many
// were kept, and the next member to arrive is placed among them instead of the whole list being
// chosen again. Once full, a list is chosen again at every back-link, and doing it from scratch
// measured every pair of members: most of a build's distances.
//
// Why placing is exact: the heuristic decides a member only against kept members nearer to the
// list's node, and what a re-choice drops is set-aside members or kept ones behind every kept one
// that stays, on which no decision of a staying member rests. So the members that stay keep their
// decisions, and a new member changes those of the members behind it only when it is kept and
// lies nearer to one of the kept ones than the list's node does; then those behind it are decided
// again. Equal distances keep that: the members sort in list order, so a kept member still
// comes before the set-aside ones at its distance, and each member meets before it the same kept
// ones as at its last decision, or (a set-aside one) more, which set it aside again; the new
// member sorts after every member at its distance. A NaN orders nothing; such a list is chosen
// from scratch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vector/layer_search.h"
#include "vector/metric.h"

namespace qv {

// One thread's working arrays for the choices below.
struct PruneScratch {
  std::vector<uint32_t> members;
  std::vector<std::span<const float>> vecs;
  std::vector<float> dists;
  std::vector<Scored<uint32_t>> order;  // id: position in `members`
  std::vector<uint8_t> kept;            // per position of `order`
  std::vector<std::span<const float>> kept_vecs;
  std::vector<uint32_t> kept_ids;
  // The kept members' distances from the list's node and positions in `order`, where a choice
  // counts copies, and the list's node as copy_rank takes it.
  std::vector<float> kept_dists;
  std::vector<size_t> kept_pos;
  uint64_t self = 0;
  // A placement's members set aside before and kept now, and what follows the new member.
  std::vector<std::span<const float>> fresh_vecs;
  std::vector<uint32_t> fresh_ids;
  std::vector<uint32_t> behind;
};

// The heuristic over `members` (any order) for the list of the node with vector `sv`: `out`
// becomes the kept members then the set-aside ones, each nearest first, cut to `bound`.
// Returns how many of `out` were kept; `self` is the list's node for copy_rank. `vec` gives a member's vector; when it also has
// `measure(a, ids, vecs, out)`, distances are taken through that, which gives what
// metric_distances<M>(a, vecs, out) gives for these members' vectors `vecs` (from what the
// caller keeps per member). `out_dists`, when given, takes the distances from `sv` of the
// members of `out`, in its order.
template <Metric M, typename Vec>
uint32_t choose_list(std::span<const float> sv, std::span<const uint32_t> members, uint64_t bound,
                     Vec&& vec, std::vector<uint32_t>& out, PruneScratch& scratch,
                     std::vector<float>* out_dists = nullptr, uint64_t self = 0);

// The same for `list` (a result of choose_list or place_member, exactly `bound` members, the
// first `kept` of them kept) with `x` added, when the decisions of `list` carry over: none when
// a distance is NaN or the members and x hold exact copies (copies_picked counts those), and
// the caller chooses from scratch. `list_dists`, when it holds a value
// per member, gives the members' distances from `sv` (as `out_dists` gave them), so that only
// x's is measured; `out_dists` as for choose_list.
template <Metric M, typename Vec>
std::optional<uint32_t> place_member(std::span<const float> sv, std::span<const uint32_t> list,
                                     uint32_t kept, uint32_t x, uint64_t bound, Vec&& vec,
                                     std::vector<uint32_t>& out, PruneScratch& scratch,
                                     std::span<const float> list_dists = {},
                                     std::vector<float>* out_dists = nullptr);

// ---------------------------------------------------------------------------------------------
// Implementation

namespace prune_detail {

template <Metric M, typename Vec>
void measure(const Vec& vec, std::span<const float> a, std::span<const uint32_t> ids,
             std::span<const std::span<const float>> vecs, float* out) {
  if constexpr (requires { vec.measure(a, ids, vecs, out); }) {
    vec.measure(a, ids, vecs, out);
  } else {
    metric_distances<M>(a, vecs, out);
  }
}

// Whether a kept member (s.kept_ids, s.kept_vecs) lies strictly nearer to `cv` than `dc`, eight
// at a time through the batch kernels.
template <Metric M, typename Vec>
bool nearer_than(const Vec& vec, std::span<const float> cv, float dc,
                 std::span<const uint32_t> ids, std::span<const std::span<const float>> vecs) {
  for (size_t r = 0; r < vecs.size(); r += 8) {
    const size_t count = std::min<size_t>(8, vecs.size() - r);
    float ds[8];
    measure<M>(vec, cv, ids.subspan(r, count), vecs.subspan(r, count), ds);
    for (size_t t = 0; t < count; ++t) {
      if (ds[t] < dc) return true;
    }
  }
  return false;
}

template <Metric M, typename Vec>
bool dominated(const Vec& vec, std::span<const float> cv, float dc, const PruneScratch& s) {
  return nearer_than<M>(vec, cv, dc, s.kept_ids, s.kept_vecs);
}

// `order` from s.dists when they come as a list that a choice left (kept members, then set-aside
// ones, each nearest first: two ascending runs) with one new member last: the runs merged, the
// first run's member first at equal distances, and the new member after every member at its
// distance. That is the stable order sort_by_distance gives, in one pass. False, with `order`
// untouched, when the distances are not of that form or one is NaN.
inline bool merge_runs(PruneScratch& s) {
  const size_t len = s.dists.size();
  if (len < 2) return false;
  const float* d = s.dists.data();
  bool nan = false;
  for (size_t t = 0; t < len; ++t) nan |= d[t] != d[t];
  if (nan) return false;
  const size_t body = len - 1;
  size_t cut = 1;
  while (cut < body && !(d[cut] < d[cut - 1])) ++cut;
  size_t end = cut;
  if (end < body) {
    ++end;
    while (end < body && !(d[end] < d[end - 1])) ++end;
  }
  if (end != body) return false;
  s.order.resize(len);
  Scored<uint32_t>* o = s.order.data();
  const float last = d[body];
  bool last_out = false;
  size_t i = 0, j = cut, at = 0;
  while (i < cut || j < body) {
    const size_t t = (j == body || (i < cut && !(d[j] < d[i]))) ? i++ : j++;
    if (!last_out && last < d[t]) {
      o[at++] = {static_cast<uint32_t>(body), last};
      last_out = true;
    }
    o[at++] = {static_cast<uint32_t>(t), d[t]};
  }
  if (!last_out) o[at] = {static_cast<uint32_t>(body), last};
  return true;
}

// Members' distances to the list's node, then `order`: positions nearest first (stable). When
// `known` holds the distances of all members but the last, only the last one's is measured: a
// kernel gives a pair the same value in any batch, so these are the values measuring would give.
template <Metric M, typename Vec>
void measure_and_sort(std::span<const float> sv, Vec& vec, PruneScratch& s,
                      std::span<const float> known = {}) {
  const size_t len = s.members.size();
  s.vecs.resize(len);
  for (size_t t = 0; t < len; ++t) s.vecs[t] = vec(s.members[t]);
  s.dists.resize(len);
  if (len != 0 && known.size() + 1 == len) {
    std::copy(known.begin(), known.end(), s.dists.begin());
    measure<M>(vec, sv, std::span<const uint32_t>(s.members).last(1),
               std::span<const std::span<const float>>(s.vecs).last(1),
               s.dists.data() + known.size());
  } else {
    measure<M>(vec, sv, s.members, s.vecs, s.dists.data());
  }
  if (merge_runs(s)) return;
  s.order.clear();
  for (uint32_t t = 0; t < len; ++t) s.order.push_back({t, s.dists[t]});
  hnsw_detail::sort_by_distance(s.order);
}

// `out` = kept members of `order` then set-aside ones, cut to `bound`; the kept count.
// `out_dists`, when given, takes their distances.
inline uint32_t emit(const PruneScratch& s, uint64_t bound, std::vector<uint32_t>& out,
                     std::vector<float>* out_dists) {
  const size_t size = std::min<size_t>(bound, s.order.size());
  out.resize(size);
  if (out_dists != nullptr) out_dists->resize(size);
  size_t at = 0;
  auto take = [&](size_t j) {
    out[at] = s.members[s.order[j].id];
    if (out_dists != nullptr) (*out_dists)[at] = s.order[j].distance;
    ++at;
  };
  for (size_t j = 0; j < s.order.size() && at < size; ++j) {
    if (s.kept[j]) take(j);
  }
  const auto kept = static_cast<uint32_t>(at);
  for (size_t j = 0; j < s.order.size() && at < size; ++j) {
    if (!s.kept[j]) take(j);
  }
  return kept;
}

// Decides positions from..end of `order` against the kept ones before them (kept_ids and
// kept_vecs hold those) and the ones it keeps on the way. Stops once `bound` are kept: what
// follows is cut.
template <Metric M, typename Vec>
void decide_from(const Vec& vec, size_t from, uint64_t bound, PruneScratch& s) {
  for (size_t j = from; j < s.order.size(); ++j) {
    if (s.kept_vecs.size() >= bound) {
      s.kept[j] = 0;
      continue;
    }
    const std::span<const float> cv = s.vecs[s.order[j].id];
    const float dc = s.order[j].distance;
    bool keep = !dominated<M>(vec, cv, dc, s);
    if (keep) {
      const size_t w = hnsw_detail::copies_picked(
          cv, dc, [&] { return hnsw_detail::copy_rank(s.self, s.members[s.order[j].id]); },
          s.kept_dists,
          [&](size_t k) { return s.kept_vecs[k]; },
          [&](size_t k) { return hnsw_detail::copy_rank(s.self, s.kept_ids[k]); },
          hnsw_detail::copies_picked_most(bound));
      if (w == s.kept_dists.size()) {
        keep = false;
      } else if (w != hnsw_detail::kNoPick) {
        // A copy of higher rank gives way: set aside at its place in the order.
        s.kept[s.kept_pos[w]] = 0;
        s.kept_vecs.erase(s.kept_vecs.begin() + static_cast<ptrdiff_t>(w));
        s.kept_ids.erase(s.kept_ids.begin() + static_cast<ptrdiff_t>(w));
        s.kept_dists.erase(s.kept_dists.begin() + static_cast<ptrdiff_t>(w));
        s.kept_pos.erase(s.kept_pos.begin() + static_cast<ptrdiff_t>(w));
      }
    }
    s.kept[j] = keep;
    if (keep) {
      s.kept_vecs.push_back(cv);
      s.kept_ids.push_back(s.members[s.order[j].id]);
      s.kept_dists.push_back(dc);
      s.kept_pos.push_back(j);
    }
  }
}

// place_in_runs for a kept x that lies nearer to a kept member behind it than the list's node
// does: the members behind x are decided again (see there). On entry s.kept_ids and s.kept_vecs
// hold the kept members before x, and s.dists each kept member's distance to x from the first
// kept one behind x on.
template <Metric M, typename Vec>
void redecide_behind(std::span<const uint32_t> list, uint32_t kept, uint32_t x,
                     std::span<const float> xv, float dx, uint64_t bound, const Vec& vec,
                     std::span<const float> d, std::vector<uint32_t>& out, PruneScratch& s,
                     std::vector<float>* out_dists, uint32_t& out_kept) {
  const size_t len = list.size();
  const size_t before = s.kept_ids.size();
  // The set-aside members from here on come after x.
  const size_t aside_from =
      static_cast<size_t>(std::upper_bound(d.begin() + kept, d.end(), dx) - d.begin());
  s.kept_ids.push_back(x);
  s.kept_vecs.push_back(xv);
  s.fresh_ids.clear();
  s.fresh_vecs.clear();
  // The members behind x in order, each with its new decision in the high bit.
  constexpr uint32_t kKeep = 1u << 31;
  s.behind.clear();
  bool dropped = false;
  for (size_t i = before, t = aside_from; i < kept || t < len;) {
    // A kept member comes first at equal distances: it has the lower list position.
    const bool was_kept = i < kept && (t == len || !(d[t] < d[i]));
    const size_t j = was_kept ? i++ : t++;
    const std::span<const float> jv = vec(list[j]);
    bool keep;
    if (s.kept_ids.size() >= bound) {
      keep = false;
    } else if (was_kept) {
      keep = !(s.dists[j - before] < d[j]) &&
             !nearer_than<M>(vec, jv, d[j], s.fresh_ids, s.fresh_vecs);
    } else {
      keep = dropped && !dominated<M>(vec, jv, d[j], s);
    }
    dropped |= was_kept && !keep;
    if (keep) {
      s.kept_ids.push_back(list[j]);
      s.kept_vecs.push_back(jv);
      if (!was_kept) {
        s.fresh_ids.push_back(list[j]);
        s.fresh_vecs.push_back(jv);
      }
    }
    s.behind.push_back(static_cast<uint32_t>(j) | (keep ? kKeep : 0));
  }
  // Kept members in order, then set-aside ones, cut to the bound.
  out.resize(len);
  if (out_dists != nullptr) out_dists->resize(len);
  size_t at = 0;
  auto take = [&](uint32_t id, float dist) {
    if (at == len) return;
    out[at] = id;
    if (out_dists != nullptr) (*out_dists)[at] = dist;
    ++at;
  };
  for (size_t j = 0; j < before; ++j) take(list[j], d[j]);
  take(x, dx);
  for (uint32_t b : s.behind) {
    if (b & kKeep) take(list[b & ~kKeep], d[b & ~kKeep]);
  }
  out_kept = static_cast<uint32_t>(at);
  for (size_t j = kept; j < aside_from; ++j) take(list[j], d[j]);
  for (uint32_t b : s.behind) {
    if (!(b & kKeep)) take(list[b], d[b]);
  }
}

// What place_in_runs did. Copies: exact copies among the members and x, whose picks are
// counted (copies_picked), are left to a choice in full.
enum class Placed { Done, NotANumber, Copies, Otherwise };

// place_member without ordering the whole list: `list` holds exactly `bound` members whose
// distances `d` run ascending over its first `kept` (the kept ones) and again over the rest (the
// set-aside ones), so that the order is the two runs merged. x comes after the kept members at
// most as far as it is, is set aside when one of them lies nearer to it, and is otherwise kept;
// kept, it changes no decision behind it unless it lies nearer to a kept member there than the
// list's node does. Each of these outcomes leaves the two runs as they were with x put into one
// of them, and the last member cut. When x does change decisions, the members behind it are
// decided again knowing their former decisions: a member kept before was not nearer to any of the
// kept ones before it than to the node, so only the members kept now and set aside then (x among
// them) can set it aside; a member set aside before was set aside by a kept one before it, which
// stays kept unless some kept member before it has been set aside since. Otherwise (the runs are
// not of that form) the caller orders and decides the list as a whole. Every pair is measured
// the way the whole road measures it, so the distances and the outcome are the same.
template <Metric M, typename Vec>
Placed place_in_runs(std::span<const float> sv, std::span<const uint32_t> list, uint32_t kept,
                     uint32_t x, uint64_t bound, const Vec& vec, std::span<const float> d,
                     std::vector<uint32_t>& out, PruneScratch& s, std::vector<float>* out_dists,
                     uint32_t& out_kept) {
  const size_t len = list.size();
  if (len != bound || d.size() != len || kept > len) return Placed::Otherwise;
  bool nan = false;
  for (size_t t = 0; t < len; ++t) nan |= d[t] != d[t];
  if (nan) return Placed::NotANumber;
  for (size_t t = 1; t < len; ++t) {
    if (t != kept && d[t] < d[t - 1]) return Placed::Otherwise;
  }
  const std::span<const float> xv = vec(x);
  float dx;
  {
    const std::span<const float> one[1] = {xv};
    const uint32_t one_id[1] = {x};
    measure<M>(vec, sv, one_id, one, &dx);
  }
  if (dx != dx) return Placed::NotANumber;
  if (hnsw_detail::runs_hold_copies(d, kept, dx, [&](size_t a, size_t b) {
        return hnsw_detail::same_vector(vec(list[a]), b == len ? xv : vec(list[b]));
      })) {
    return Placed::Copies;
  }
  // Members at x's distance come before it.
  const size_t before = static_cast<size_t>(
      std::upper_bound(d.begin(), d.begin() + kept, dx) - d.begin());
  // Where x goes into the list, and how many of the result are kept.
  size_t at;
  if (before >= bound) {
    // Everything from x on is cut behind `bound` kept members.
    at = len;
    out_kept = kept;
  } else {
    s.kept_ids.assign(list.begin(), list.begin() + static_cast<ptrdiff_t>(before));
    s.kept_vecs.resize(before);
    for (size_t t = 0; t < before; ++t) s.kept_vecs[t] = vec(list[t]);
    if (dominated<M>(vec, xv, dx, s)) {
      at = static_cast<size_t>(
          std::upper_bound(d.begin() + kept, d.end(), dx) - d.begin());
      out_kept = kept;
    } else {
      // Each kept member's distance to x, behind x, in one batch from x: every metric's
      // kernel gives a pair the same value either way round (its sums of products and of
      // squared differences do not depend on the order of the two vectors).
      std::vector<float>& to_x = s.dists;
      to_x.resize(kept - before);
      s.fresh_vecs.resize(kept - before);
      for (size_t j = before; j < kept; ++j) s.fresh_vecs[j - before] = vec(list[j]);
      measure<M>(vec, xv, list.subspan(before, kept - before), s.fresh_vecs, to_x.data());
      bool changes = false;
      for (size_t j = before; j < kept; ++j) changes |= to_x[j - before] < d[j];
      if (changes) {
        redecide_behind<M>(list, kept, x, xv, dx, bound, vec, d, out, s, out_dists, out_kept);
        return Placed::Done;
      }
      at = before;
      out_kept = std::min<uint32_t>(kept + 1, static_cast<uint32_t>(bound));
    }
  }
  out.resize(len);
  if (out_dists != nullptr) out_dists->resize(len);
  for (size_t t = 0, from = 0; t < len; ++t) {
    const bool is_x = t == at;
    const size_t k = is_x ? 0 : from++;
    out[t] = is_x ? x : list[k];
    if (out_dists != nullptr) (*out_dists)[t] = is_x ? dx : d[k];
  }
  return Placed::Done;
}

}  // namespace prune_detail

template <Metric M, typename Vec>
uint32_t choose_list(std::span<const float> sv, std::span<const uint32_t> members, uint64_t bound,
                     Vec&& vec, std::vector<uint32_t>& out, PruneScratch& scratch,
                     std::vector<float>* out_dists, uint64_t self) {
  scratch.members.assign(members.begin(), members.end());
  prune_detail::measure_and_sort<M>(sv, vec, scratch);
  scratch.kept.assign(scratch.order.size(), 0);
  scratch.kept_vecs.clear();
  scratch.kept_ids.clear();
  scratch.kept_dists.clear();
  scratch.kept_pos.clear();
  scratch.self = self;
  prune_detail::decide_from<M>(vec, 0, bound, scratch);
  return prune_detail::emit(scratch, bound, out, out_dists);
}

template <Metric M, typename Vec>
std::optional<uint32_t> place_member(std::span<const float> sv, std::span<const uint32_t> list,
                                     uint32_t kept, uint32_t x, uint64_t bound, Vec&& vec,
                                     std::vector<uint32_t>& out, PruneScratch& scratch,
                                     std::span<const float> list_dists,
                                     std::vector<float>* out_dists) {
  PruneScratch& s = scratch;
  uint32_t placed_kept = 0;
  switch (prune_detail::place_in_runs<M>(sv, list, kept, x, bound, vec, list_dists, out, s,
                                         out_dists, placed_kept)) {
    case prune_detail::Placed::Done: return placed_kept;
    case prune_detail::Placed::NotANumber: return std::nullopt;
    case prune_detail::Placed::Copies: return std::nullopt;
    case prune_detail::Placed::Otherwise: break;
  }
  s.members.assign(list.begin(), list.end());
  s.members.push_back(x);
  const auto xpos = static_cast<uint32_t>(list.size());
  prune_detail::measure_and_sort<M>(sv, vec, s, list_dists);
  for (size_t j = 0; j < s.order.size(); ++j) {
    const float dj = s.order[j].distance;
    if (dj != dj) return std::nullopt;
    for (size_t i = j; i-- > 0 && s.order[i].distance == dj;) {
      if (hnsw_detail::same_vector(s.vecs[s.order[i].id], s.vecs[s.order[j].id])) return std::nullopt;
    }
  }
  // The list's own decisions: its first `kept` positions were kept.
  s.kept.resize(s.order.size());
  size_t p = 0;
  for (size_t j = 0; j < s.order.size(); ++j) {
    const uint32_t t = s.order[j].id;
    if (t == xpos) p = j;
    s.kept[j] = t < kept;
  }
  s.kept_vecs.clear();
  s.kept_ids.clear();
  s.kept_dists.clear();
  s.kept_pos.clear();
  for (size_t j = 0; j < p; ++j) {
    if (!s.kept[j]) continue;
    s.kept_vecs.push_back(s.vecs[s.order[j].id]);
    s.kept_ids.push_back(s.members[s.order[j].id]);
    s.kept_dists.push_back(s.order[j].distance);
    s.kept_pos.push_back(j);
  }
  if (s.kept_vecs.size() >= bound) {
    // Everything from x on is cut behind `bound` kept members.
    s.kept[p] = 0;
    return prune_detail::emit(s, bound, out, out_dists);
  }
  const std::span<const float> xv = s.vecs[xpos];
  s.kept[p] = !prune_detail::dominated<M>(vec, xv, s.order[p].distance, s);
  if (s.kept[p]) {
    // A kept x changes nothing behind it unless it lies nearer to a kept member there than the
    // list's node does; then everything behind it is decided again.
    bool changes = false;
    for (size_t j = p + 1; j < s.order.size() && !changes; ++j) {
      if (!s.kept[j]) continue;
      float d;
      const std::span<const float> one[1] = {xv};
      const uint32_t one_id[1] = {x};
      prune_detail::measure<M>(vec, s.vecs[s.order[j].id], one_id, one, &d);
      changes = d < s.order[j].distance;
    }
    if (changes) {
      s.kept_vecs.push_back(xv);
      s.kept_ids.push_back(x);
      s.kept_dists.push_back(s.order[p].distance);
      s.kept_pos.push_back(p);
      prune_detail::decide_from<M>(vec, p + 1, bound, s);
    }
  }
  return prune_detail::emit(s, bound, out, out_dists);
}

}  // namespace qv
