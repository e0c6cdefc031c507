// The compact index decoder fed truncations, bit flips and random bytes of a valid blob, and
// every index it accepts searched: it may refuse (IoError); it may not crash, hang or read
// outside its bytes (run under the "asan" preset for the last). QV_FUZZ_SCALE=N runs N times
// the default number of cases.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/mapped_file.h"
#include "core/database.h"
#include "exec/compact_blob.h"
#include "exec/vector_steps.h"
#include "storage/file_io.h"
#include "vector/compact.h"

namespace qv {
namespace {

int scale() {
  const char* s = std::getenv("QV_FUZZ_SCALE");
  int n = s ? std::atoi(s) : 1;
  return n > 0 ? n : 1;
}

// The bytes as the decoder reads them: a mapping of exactly their length.
std::shared_ptr<const MappedFile> mapped(const std::string& bytes) {
  UniqueFd fd(::memfd_create("qv_compact", 0));
  if (!bytes.empty() && ::write(fd.get(), bytes.data(), bytes.size()) !=
                            static_cast<ssize_t>(bytes.size())) {
    return nullptr;
  }
  auto map = MappedFile::map(fd.get(), bytes.size());
  return map ? std::make_shared<const MappedFile>(std::move(*map)) : nullptr;
}

TEST(Robustness, CompactVectorIndexDecodeAndSearch) {
  Database db;
  std::mt19937_64 rng(17);
  std::normal_distribution<float> normal;
  VectorStore& store = db.ensure_vector_store("emb");
  for (uint64_t id = 1; id <= 120; ++id) {
    std::vector<float> v(6);
    for (float& x : v) x = normal(rng);
    store.put(id, v);
  }
  db.rebuild_hnsw_index("emb", 4, 40, Metric::L2);
  const std::string valid = compact_blob(db.hnsw_indexes.at("emb"), store);
  const std::vector<float> q = {0.1f, -0.4f, 1.2f, 0.0f, 0.3f, -1.0f, 7.0f};

  auto below = [&](size_t n) { return n == 0 ? 0 : size_t(rng() % n); };
  const int cases = 3000 * scale();
  int accepted = 0;
  for (int c = 0; c < cases; ++c) {
    std::string s = valid;
    switch (below(4)) {
      case 0:
        s.resize(below(valid.size() + 1));
        break;
      case 1:
        for (size_t k = 0, n = 1 + below(4); k < n; ++k) {
          s[below(s.size())] ^= static_cast<char>(1u << below(8));
        }
        break;
      case 2: {
        const size_t at = below(s.size());
        for (size_t k = at; k < std::min(s.size(), at + 1 + below(16)); ++k) {
          s[k] = static_cast<char>(below(4) == 0 ? below(4) : below(256));
        }
        break;
      }
      default:
        s.resize(below(200));
        for (char& ch : s) ch = static_cast<char>(below(3) == 0 ? below(4) : below(256));
    }
    std::shared_ptr<const MappedFile> map = mapped(s);
    if (!map) continue;  // the empty input: nothing to map
    try {
      auto [index, length] = CompactVectorIndex::decode(map, 0);
      ASSERT_LE(length, s.size());
      ++accepted;
      // Everything a search can reach, read once.
      for (uint32_t n = 0; n < index.size(); ++n) {
        (void)index.id(n);
        ASSERT_EQ(index.code(n).size(), index.dim());
        for (uint64_t level = 0; level <= index.top_level() && level < 8; ++level) {
          for (uint32_t x : index.neighbours(n, level)) ASSERT_LT(x, index.size());
        }
      }
      db.compact_vector_indexes.insert_or_assign("emb", std::move(index));
      for (uint64_t ef : {uint64_t{1}, uint64_t{64}, std::numeric_limits<uint64_t>::max()}) {
        db.ef_search_override = ef;
        EXPECT_LE(vector_near(db, "emb", q, 5, {}).size(), 5u);
      }
    } catch (const IoError&) {
    }
  }
  // The mutations leave some inputs whole enough to decode and break the rest.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, cases);
}

}  // namespace
}  // namespace qv
