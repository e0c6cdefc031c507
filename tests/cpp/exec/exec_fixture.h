// A small in-memory database for the executor tests: documents put by slug, ids by slug,
// and pipelines run with and without a sorted index on a field.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/seahash.h"
#include "core/database.h"
#include "exec/step_executor.h"

namespace qv::testing_exec {

inline uint64_t id_of(std::string_view slug) { return seahash(slug); }
inline uint64_t coll(std::string_view name) { return seahash(name); }
inline std::string slug_c(std::string_view key) {
  std::string slug("c/");
  slug.append(key);
  return slug;
}

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override { db.now_override = 1000; }

  uint64_t put(std::string_view slug, std::string_view text) {
    db.put(slug, text);
    return id_of(slug);
  }
  // Puts "c/{key}" into collection c with the given JSON members, e.g. put_c("a", R"("f":1)").
  uint64_t put_c(std::string_view key, std::string_view members) {
    std::string slug("c/");
    slug.append(key);
    std::string text(R"({"_collection":"c")");
    if (!members.empty()) text.push_back(',');
    text.append(members).push_back('}');
    return put(slug, text);
  }
  std::vector<uint64_t> run(std::vector<Step> steps) const { return execute_steps(db, steps); }
  std::vector<uint64_t> ids(std::initializer_list<std::string_view> keys) const {
    std::vector<uint64_t> out;
    for (std::string_view k : keys) out.push_back(id_of(slug_c(k)));
    return out;
  }
  void index(std::string_view field, std::string_view collection = "c") {
    db.index_sorted_fields(collection, field);
  }
  void drop_indexes() { db.btree_indexes.clear(); }

  Database db;
};

}  // namespace qv::testing_exec
