// The lengths and CRC-32s the checkpoint records of its files: the comparisons themselves,
// and opens of a checkpointed directory with each recorded file damaged, which fail with an
// IoError naming the file or read as the undamaged directory does. Under the sanitizers this
// also shows that no reader goes outside a damaged file's bytes.
#include "persist/file_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "common/errors.h"
#include "common/json_writer.h"
#include "common/seahash.h"
#include "core/database.h"
#include "persist/snapshot_file.h"
#include "storage/scratch_files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using scratch::read_file;
using scratch::TempDir;
using scratch::write_file;

TEST(FileChecks, ComparesWholeFilesAndPrefixes) {
  TempDir dir;
  const std::string bytes = "0123456789abcdef";
  FileChecks checks({{"a.bin", bytes.size(), crc32_ieee(bytes)}});
  write_file(dir.file("a.bin"), bytes);
  EXPECT_TRUE(checks.file_intact("a.bin", dir.file("a.bin")));
  EXPECT_NO_THROW(checks.require_prefix("a.bin", dir.file("a.bin")));
  // Appended records pass the prefix check, not the whole-file one.
  write_file(dir.file("a.bin"), bytes + "more");
  EXPECT_FALSE(checks.file_intact("a.bin", dir.file("a.bin")));
  EXPECT_NO_THROW(checks.require_prefix("a.bin", dir.file("a.bin")));
  for (const std::string& bad : {bytes.substr(0, 9), std::string("1123456789abcdef"),
                                 std::string(16, '\0'), std::string()}) {
    write_file(dir.file("a.bin"), bad);
    EXPECT_FALSE(checks.file_intact("a.bin", dir.file("a.bin"))) << bad;
    EXPECT_FALSE(checks.intact("a.bin", byte_span(bad))) << bad;
    try {
      checks.require_prefix("a.bin", dir.file("a.bin"));
      ADD_FAILURE() << "accepted " << bad;
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
      EXPECT_NE(std::string(e.what()).find("a.bin"), std::string::npos) << e.what();
    }
  }
  fs::remove(dir.file("a.bin"));
  EXPECT_FALSE(checks.file_intact("a.bin", dir.file("a.bin")));
  EXPECT_THROW(checks.require_prefix("a.bin", dir.file("a.bin")), IoError);
  // A file without a record is taken as it reads.
  EXPECT_TRUE(checks.file_intact("other.bin", dir.file("missing")));
  EXPECT_TRUE(checks.intact("other.bin", byte_span(bytes)));
}

// One topology file differing from its record is that file's damage; two or more at once are
// the snapshot's: it is not the one their checkpoint wrote.
TEST(FileChecks, ARefusalNamesTheFileOrTheSnapshotThatDoesNotBelong) {
  TempDir dir;
  const std::string nodes = "nodes bytes", idx = "idx bytes";
  FileChecks checks({{"nodes.bin", nodes.size(), crc32_ieee(nodes)},
                     {"idx.bin", idx.size(), crc32_ieee(idx)},
                     {"gin.bin", 3, 0}});  // not a topology file: never counted
  // As the open's resolver: none for a file the directory does not hold.
  checks.set_paths([&](std::string_view name) -> std::optional<std::string> {
    std::string path = dir.file(name);
    if (!fs::exists(path)) return std::nullopt;
    return path;
  });
  write_file(dir.file("nodes.bin"), "nodes bytez");
  write_file(dir.file("idx.bin"), idx);
  auto message = [&] {
    try {
      checks.require("nodes.bin", byte_span(read_file(dir.file("nodes.bin"))));
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message(),
            "nodes.bin is damaged or does not belong to this checkpoint: its bytes fail their "
            "checksum");
  write_file(dir.file("idx.bin"), "another checkpoint's idx");
  EXPECT_EQ(message(),
            "snapshot.json does not belong to the files beside it: nodes.bin, idx.bin differ "
            "from what its checkpoint wrote (it may be the snapshot of another checkpoint, put "
            "back in place)");
  // A missing file is not counted: its own refusal names it.
  fs::remove(dir.file("idx.bin"));
  EXPECT_TRUE(message().starts_with("nodes.bin is damaged"));
}

// What the reads of the test directory answer: every document and its edges.
std::vector<std::string> answers(const Database& db) {
  std::vector<std::string> out;
  for (int i = 0; i < 12; ++i) {
    std::string slug = "p/" + std::to_string(i);
    out.push_back(db.node_text_copy(seahash(slug)).value_or("-"));
    for (bool outgoing : {true, false}) {
      std::optional<EdgeList> edges = outgoing ? db.adjacent_edges(seahash(slug))
                                               : db.collect_node_edges(seahash(slug));
      std::string line;
      if (edges) {
        for (const Edge& e : edges->edges()) {
          line += std::to_string(e.peer) + ":" + db.edge_type_name(e.type_hash).value_or("?");
          if (std::optional<JsonValue> m = db.edge_metadata(e)) line += write_json_value(*m);
          line += ";";
        }
      }
      out.push_back(line);
    }
    out.push_back(db.get_vector(slug, "nv") ? "v" : "-");
  }
  out.push_back(std::to_string(db.document_count()) + "/" + std::to_string(db.total_edge_count()));
  return out;
}

TEST(FileChecks, DamagedRecordedFilesFailTheOpenNamingThemOrReadAsBefore) {
  TempDir base;
  {
    auto db = Database::open(base.path(), OpenConfig::for_path());
    for (int i = 0; i < 12; ++i) {
      std::string slug = "p/" + std::to_string(i);
      db->put(slug, R"({"_collection":"p","n":)" + std::to_string(i) +
                        R"(,"geometry":{"type":"Point","coordinates":[1.5,)" +
                        std::to_string(40 + i) + "]}}");
      db->put_vector(slug, "nv", std::vector<float>{float(i), 1.0f});
      db->link_meta(slug, "p/" + std::to_string((i * 5 + 1) % 12), i % 2 ? "likes" : "knows",
                    R"({"w":)" + std::to_string(i) + "}");
    }
    db->checkpoint();
  }
  Snapshot snap = read_snapshot_file(base.file("snapshot.json"));
  ASSERT_TRUE(snap.file_checks);
  const OpenConfig configs[] = {OpenConfig::for_path(), OpenConfig::for_read_only(),
                                OpenConfig::for_paged()};
  std::vector<std::vector<std::string>> want;
  for (const OpenConfig& c : configs) want.push_back(answers(*Database::open(base.path(), c)));

  for (const SnapFileCheck& rec : *snap.file_checks) {
    const std::string pristine = read_file(base.file(rec.name));
    std::vector<std::pair<std::string, std::string>> damages = {
        {"cut", pristine.substr(0, pristine.size() / 2)}, {"zero", std::string(pristine.size(), '\0')}};
    for (size_t at : {size_t{3}, size_t{17}, pristine.size() / 2, pristine.size() - 1}) {
      if (at >= pristine.size()) continue;
      std::string b = pristine;
      b[at] = static_cast<char>(b[at] ^ 0x21);
      damages.emplace_back("flip " + std::to_string(at), b);
    }
    for (const auto& [label, bytes] : damages) {
      if (bytes == pristine) continue;
      for (size_t k = 0; k < 3; ++k) {
        TempDir dir;
        for (const auto& entry : fs::directory_iterator(base.path())) {
          if (entry.path().filename() == "db.lock") continue;
          fs::copy_file(entry.path(), fs::path(dir.path()) / entry.path().filename());
        }
        write_file(dir.file(rec.name), bytes);
        SCOPED_TRACE(rec.name + " " + label + " config " + std::to_string(k));
        std::unique_ptr<Database> db;
        try {
          db = Database::open(dir.path(), configs[k]);
        } catch (const IoError& e) {
          EXPECT_NE(std::string(e.what()).find(rec.name), std::string::npos) << e.what();
          continue;
        }
        std::vector<std::string> got;
        try {
          got = answers(*db);
        } catch (const IoError& e) {
          continue;  // a paged read of a damaged record: refused, never another answer
        }
        EXPECT_EQ(got, want[k]);
      }
    }
  }
}

}  // namespace
}  // namespace qv
