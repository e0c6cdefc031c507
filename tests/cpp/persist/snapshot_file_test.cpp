#include "persist/snapshot_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/crc32.h"
#include "common/errors.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVersion4Message =
    "this database was written by a newer quorvel (snapshot format v4; this build supports up "
    "to v3). Your data is intact — this is a version check, not corruption.\n"
    "  → Upgrade quorvel to the version that wrote it, then open normally.\n"
    "  → Or open it with that newer quorvel and run `quorvel migrate <db>` to rewrite it in a "
    "format this build can read.";

std::string header(uint32_t version, uint32_t reserved) {
  std::string h("QVSNAP\0\0", 8);
  for (uint32_t v : {version, reserved}) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(v >> (8 * i)));
  }
  return h;
}

// A header as a writer of `version` makes it: its check, the CRC-32 of its first 12 bytes.
std::string checked_header(uint32_t version) {
  std::string h = header(version, 0);
  return header(version, crc32_ieee(h.substr(0, 12)));
}

class SnapshotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv_snapfile_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(const std::string& bytes) {
    std::string path = (dir_ / "snapshot.json").string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
};

// Runs f and returns the IoError it throws; fails the test when none is thrown.
template <typename F>
IoError io_error(F&& f) {
  try {
    f();
  } catch (const IoError& e) {
    return e;
  }
  ADD_FAILURE() << "no IoError";
  return IoError(IoErrorKind::Other, "");
}

TEST_F(SnapshotFile, HeaderBytesAndFormatVersionMessage) {
  EXPECT_EQ(snapshot_header(), checked_header(3));
  EXPECT_EQ(format_version_error(4), kVersion4Message);
  Snapshot s;
  std::string json = write_snapshot_json(s);
  json.pop_back();
  EXPECT_EQ(encode_snapshot_file(s),
            checked_header(3) + json + fmt::format(",\"crc32\":\"{:08x}\"}}", crc32_ieee(json)));
}

TEST_F(SnapshotFile, TextThatFailsItsChecksumIsRefusedNamingTheFile) {
  Snapshot s;
  s.schemas = {TableSchema{"t", {}, IndexHint::default_for_table()}};
  std::string file = encode_snapshot_file(s);
  // A changed letter that still decodes: the table would be renamed without a word.
  size_t at = file.find("\"t\"");
  ASSERT_NE(at, std::string::npos);
  file[at + 1] = 'u';
  IoError e = io_error([&] { read_snapshot_file(put(file)); });
  EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
  EXPECT_NE(std::string(e.what()).find("snapshot.json"), std::string::npos) << e.what();
  EXPECT_THROW(decode_snapshot_bytes(file), IoError);
  // A text without its "crc32" (written before there was one) is taken as it reads.
  std::string unchecked = file.substr(0, file.rfind(",\"crc32\"")) + "}";
  EXPECT_EQ(read_snapshot_file(put(unchecked)).schemas->at(0).collection, "u");
}

TEST_F(SnapshotFile, WhereTheJsonStarts) {
  for (uint32_t v : {0u, 1u, 2u, 3u}) {
    EXPECT_EQ(snapshot_json_offset(header(v, 0xDEADBEEF)), 16u) << v;
  }
  EXPECT_EQ(snapshot_json_offset(""), 0u);
  EXPECT_EQ(snapshot_json_offset(header(3, 0).substr(0, 15)), 0u);
  EXPECT_EQ(snapshot_json_offset(std::string("QVSNAP\0\1", 8) + header(9, 0).substr(8)), 0u);
  EXPECT_EQ(snapshot_json_offset(R"({"version":3,"nod)"), 0u);
  IoError e = io_error([] { snapshot_json_offset(checked_header(4)); });
  EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(std::string(e.what()), kVersion4Message);
}

// A version above 3 is a newer quorvel's only when the header's check holds: a version byte
// flipped in a written header, or one without a check, is damage and says so.
TEST_F(SnapshotFile, NewerVersionWithoutItsHeaderCheckIsDamage) {
  std::string flipped = snapshot_header();
  flipped[8] ^= 0x04;  // version 3 becomes 7
  for (const std::string& h : {flipped, header(4, 0), header(4, 0xDEADBEEF)}) {
    IoError e = io_error([&] { snapshot_json_offset(h); });
    EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
    EXPECT_TRUE(std::string(e.what()).starts_with("snapshot.json is damaged: its header names "
                                                  "format v"))
        << e.what();
    EXPECT_EQ(std::string(e.what()).find("newer"), std::string::npos) << e.what();
  }
  EXPECT_EQ(std::string(io_error([] { snapshot_json_offset(checked_header(9)); }).what()),
            format_version_error(9));
}

TEST_F(SnapshotFile, OpenReadsHeaderedAndHeaderlessFiles) {
  Snapshot s;
  s.is_disk_backed = true;
  s.schemas = {TableSchema{"t", {}, IndexHint::default_for_table()}};
  Snapshot back = read_snapshot_file(put(encode_snapshot_file(s)));
  EXPECT_TRUE(back.is_disk_backed);
  EXPECT_EQ(back.schemas, s.schemas);

  // Header versions 0-3 with any reserved bytes; headerless JSON from byte 0.
  std::string body = R"({"version":2,"nodes":[],"edges":[]})";
  EXPECT_EQ(read_snapshot_file(put(header(0, 7) + body)).version, 2u);
  EXPECT_EQ(read_snapshot_file(put(body + "\n")).version, 2u);
}

TEST_F(SnapshotFile, VersionRefusalsAndUndecodableFiles) {
  // A header of version 4 is refused before any JSON is read.
  IoError head = io_error([&] { read_snapshot_file(put(checked_header(4) + "not json")); });
  EXPECT_EQ(head.kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(std::string(head.what()), kVersion4Message);
  EXPECT_THROW(decode_snapshot_bytes(checked_header(4) + "not json"), IoError);

  // A decoded version of 4 or more: the open refuses it, the remote read accepts it.
  std::string v4 = R"({"version":4,"nodes":[],"edges":[]})";
  IoError json = io_error([&] { read_snapshot_file(put(v4)); });
  EXPECT_EQ(std::string(json.what()), kVersion4Message);
  EXPECT_EQ(decode_snapshot_bytes(v4).version, 4u);
  EXPECT_EQ(decode_snapshot_bytes(header(3, 0) + v4).version, 4u);

  // Short and empty files are decoded from byte 0 and fail as JSON.
  EXPECT_THROW(read_snapshot_file(put("")), JsonError);
  try {
    read_snapshot_file(put("{}"));
    ADD_FAILURE() << "accepted {}";
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "missing field `version`");
  }
  EXPECT_THROW(read_snapshot_file(put(header(3, 0))), JsonError);

  IoError missing = io_error([&] { read_snapshot_file((dir_ / "absent.json").string()); });
  EXPECT_EQ(missing.kind(), IoErrorKind::NotFound);
}

}  // namespace
}  // namespace qv
