// Sets of files committed together: the marker's bytes, and what recovery makes of a
// directory left at each stage of a commit.
#include "persist/staged_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

class StagedDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv_staged_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename());
    return out;
  }
  // An old state of three files, and a set that replaces two and deletes the third.
  void old_state() {
    write("a.bin", "old a");
    write("b.bin", "old b");
    write("gin.bin", "old gin");
  }
  void stage_new(StagedFiles& files) {
    files.stage("a.bin", "new a");
    files.stage("b.bin", "new b");
    files.stage_removal("gin.bin");
  }
  std::string d() const { return dir_.string(); }

  fs::path dir_;
};

const std::vector<StagedChange> kChanges = {
    {"payloads.bin", false}, {"gin.bin", true}, {"fieldidx_42_616765.bin", false}};

TEST(CommitMarker, RoundTripsAndRefusesEveryTornOrDamagedCopy) {
  std::string bytes = encode_commit_marker(kChanges);
  EXPECT_EQ(bytes.substr(0, 4), "QVCM");
  EXPECT_EQ(decode_commit_marker(bytes), kChanges);
  EXPECT_EQ(decode_commit_marker(encode_commit_marker({})), std::vector<StagedChange>{});
  for (size_t len = 0; len < bytes.size(); ++len) {
    EXPECT_FALSE(decode_commit_marker(bytes.substr(0, len))) << len;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string flipped = bytes;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x10);
    EXPECT_FALSE(decode_commit_marker(flipped)) << i;
  }
  EXPECT_FALSE(decode_commit_marker(bytes + "x"));
}

TEST(CommitMarker, NamesMustBePlainEntriesOfTheDirectory) {
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "../snapshot.json", "a/b", std::string("a\0b", 3),
                                std::string(256, 'n')}) {
    std::vector<StagedChange> changes = {{bad, false}};
    EXPECT_FALSE(decode_commit_marker(encode_commit_marker(changes))) << bad;
  }
  std::vector<StagedChange> longest = {{std::string(255, 'n'), false}};
  EXPECT_TRUE(decode_commit_marker(encode_commit_marker(longest)));
}

TEST_F(StagedDir, CommitReplacesAndDeletesAndLeavesNoTrace) {
  old_state();
  {
    StagedFiles files(d());
    stage_new(files);
    EXPECT_EQ(read("a.bin"), "old a");  // nothing changes before the commit
    files.commit();
  }
  EXPECT_EQ(names(), (std::set<std::string>{"a.bin", "b.bin"}));
  EXPECT_EQ(read("a.bin"), "new a");
  EXPECT_EQ(read("b.bin"), "new b");
  EXPECT_EQ(recover_staged_files(d()), Recovery::Clean);
}

TEST_F(StagedDir, AnUncommittedSetRemovesItsTemporaryFiles) {
  old_state();
  {
    StagedFiles files(d());
    stage_new(files);
  }
  EXPECT_EQ(names(), (std::set<std::string>{"a.bin", "b.bin", "gin.bin"}));
  EXPECT_EQ(read("a.bin"), "old a");
}

// A crash after the marker: the temporary files stay, and recovery finishes the set from
// any point of its renames.
TEST_F(StagedDir, RecoveryFinishesACommittedSetFromAnyPoint) {
  for (int renamed = 0; renamed <= 3; ++renamed) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_state();
    {
      StagedFiles files(d());
      stage_new(files);
      files.commit_marker();
    }  // committed: the destructor leaves everything to recovery
    ASSERT_TRUE(commit_pending(d()));
    // The first `renamed` changes were made before the crash.
    if (renamed >= 1) fs::rename(dir_ / "a.bin.tmp", dir_ / "a.bin");
    if (renamed >= 2) fs::rename(dir_ / "b.bin.tmp", dir_ / "b.bin");
    if (renamed >= 3) fs::remove(dir_ / "gin.bin");
    write("stray.bin.tmp", "left by something else");
    EXPECT_EQ(recover_staged_files(d()), Recovery::RolledForward) << renamed;
    EXPECT_EQ(names(), (std::set<std::string>{"a.bin", "b.bin"})) << renamed;
    EXPECT_EQ(read("a.bin"), "new a");
    EXPECT_EQ(read("b.bin"), "new b");
    EXPECT_EQ(recover_staged_files(d()), Recovery::Clean);
  }
}

TEST_F(StagedDir, ATornMarkerIsNoCommit) {
  old_state();
  {
    StagedFiles files(d());
    stage_new(files);
    files.commit_marker();
  }
  std::string marker = read(std::string(kCommitMarkerName));
  write(std::string(kCommitMarkerName), marker.substr(0, marker.size() - 1));
  EXPECT_EQ(recover_staged_files(d()), Recovery::Discarded);
  EXPECT_EQ(names(), (std::set<std::string>{"a.bin", "b.bin", "gin.bin"}));
  EXPECT_EQ(read("a.bin"), "old a");
  EXPECT_EQ(read("gin.bin"), "old gin");
}

TEST_F(StagedDir, WriteFileAtomicReplacesOneFile) {
  write("gin.bin", "old");
  write_file_atomic(d(), "gin.bin", "new");
  EXPECT_EQ(names(), (std::set<std::string>{"gin.bin"}));
  EXPECT_EQ(read("gin.bin"), "new");
}

}  // namespace
}  // namespace qv
