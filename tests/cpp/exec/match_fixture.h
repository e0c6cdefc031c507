// Small graphs for the MATCH tests, built either in memory or written, checkpointed and
// reopened paged, so that every case runs against both.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/seahash.h"
#include "core/database.h"
#include "core/open_config.h"
#include "query/match_query.h"
#include "query/match_row.h"
#include "storage/scratch_files.h"

namespace qv::testing_match {

inline uint64_t id(std::string_view slug) { return seahash(slug); }

inline HopPattern hop(std::string target, std::string_view type = "", uint32_t min = 1,
                      uint32_t max = 1) {
  HopPattern h;
  h.target = std::move(target);
  h.edge_type = type.empty() ? 0 : seahash(type);
  h.min_hops = min;
  h.max_hops = max;
  return h;
}

// Puts {"_collection": coll, members...} under slug.
inline void doc(Database& db, std::string_view slug, std::string_view coll,
                std::string_view members = "") {
  std::string text = R"({"_collection":")" + std::string(coll) + "\"";
  if (!members.empty()) text += "," + std::string(members);
  text += "}";
  db.put(slug, text);
}

// The database a test reads: in memory, or the same writes reopened paged.
class MatchDb {
 public:
  MatchDb(bool paged, const std::function<void(Database&)>& build) {
    if (!paged) {
      mem_ = std::make_unique<Database>();
      mem_->now_override = 1;
      build(*mem_);
      return;
    }
    {
      std::unique_ptr<Database> w = Database::open(dir_.path(), OpenConfig::for_path());
      w->now_override = 1;
      build(*w);
      w->checkpoint();
    }
    mem_ = Database::open(dir_.path(), OpenConfig::for_paged());
    EXPECT_TRUE(mem_->has_topology());
  }
  Database& operator*() { return *mem_; }
  Database* operator->() { return mem_.get(); }

 private:
  scratch::TempDir dir_;
  std::unique_ptr<Database> mem_;
};

// The slugs each row binds: start, then every hop, joined by spaces.
inline std::string describe(const Database& db, const MatchRow& row) {
  auto slug = [&](uint64_t i) {
    NodeRef n = db.node(i);
    return n ? n->slug : std::string("?");
  };
  std::string out = slug(row.start_id);
  for (uint64_t h : row.hop_ids) out += " " + slug(h);
  return out;
}
inline std::vector<std::string> describe(const Database& db, const std::vector<MatchRow>& rows) {
  std::vector<std::string> out;
  for (const MatchRow& r : rows) out.push_back(describe(db, r));
  return out;
}

class PagedParam : public ::testing::TestWithParam<bool> {};

}  // namespace qv::testing_match
