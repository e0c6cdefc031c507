// Sets of files committed together: the marker's bytes, and what recovery makes of a
// directory left at each stage of a commit.
#include "persist/staged_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "storage/file_io.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class StagedDir : public ::testing::Test {
 public:  // the writer steps of a table reach the directory through the fixture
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
  // Every entry with its size, inode and modification time, and the directory's own.
  std::map<std::string, std::string> listing() {
    std::map<std::string, std::string> out;
    auto describe = [](const fs::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0);
      return std::to_string(st.st_size) + "/" + std::to_string(st.st_ino) + "/" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    };
    for (const auto& e : fs::directory_iterator(dir_)) out[e.path().filename()] = describe(e);
    out["."] = describe(dir_);
    return out;
  }
  // A committed set of old_state/stage_new, its first `renamed` changes made.
  void committed_set(int renamed) {
    old_state();
    {
      StagedFiles files(d());
      stage_new(files);
      files.commit_marker();
    }
    if (renamed >= 1) fs::rename(dir_ / "a.bin.tmp", dir_ / "a.bin");
    if (renamed >= 2) fs::rename(dir_ / "b.bin.tmp", dir_ / "b.bin");
    if (renamed >= 3) fs::remove(dir_ / "gin.bin");
  }
  void reset_dir() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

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

std::optional<std::string> read_committed(CommittedFiles& files, std::string_view name) {
  std::optional<std::string> path = files.path(name);
  if (!path) return std::nullopt;
  return read_whole_file(*path);
}

// A read-only open reads what a committed set commits to, at any point of its renames, and
// what was there before under a torn marker or none; the directory stays exactly as it was.
TEST_F(StagedDir, CommittedFilesReadTheCommittedStateAndChangeNothing) {
  struct Case {
    std::string what;
    int renamed;  // -1: no marker, -2: a torn marker
    std::optional<std::string> a, b, gin;
  };
  const std::vector<Case> cases = {
      {"no marker", -1, "old a", "old b", "old gin"},
      {"torn marker", -2, "old a", "old b", "old gin"},
      {"nothing renamed", 0, "new a", "new b", std::nullopt},
      {"one renamed", 1, "new a", "new b", std::nullopt},
      {"all renamed", 2, "new a", "new b", std::nullopt},
      {"all done but the marker", 3, "new a", "new b", std::nullopt},
  };
  for (const Case& c : cases) {
    reset_dir();
    if (c.renamed >= 0) {
      committed_set(c.renamed);
    } else {
      committed_set(0);
      std::string marker = read(std::string(kCommitMarkerName));
      if (c.renamed == -1) {
        fs::remove(dir_ / std::string(kCommitMarkerName));
      } else {
        write(std::string(kCommitMarkerName), marker.substr(0, marker.size() / 2));
      }
    }
    write("c.bin.tmp", "staged by no marker");
    auto before = listing();
    CommittedFiles files = CommittedFiles::resolve(d());
    EXPECT_EQ(files.through_marker(), c.renamed >= 0) << c.what;
    EXPECT_EQ(read_committed(files, "a.bin"), c.a) << c.what;
    EXPECT_EQ(read_committed(files, "b.bin"), c.b) << c.what;
    EXPECT_EQ(read_committed(files, "gin.bin"), c.gin) << c.what;
    EXPECT_EQ(files.size("b.bin"), c.b ? std::optional<uint64_t>(c.b->size()) : std::nullopt);
    EXPECT_FALSE(files.exists("c.bin")) << c.what;
    EXPECT_TRUE(files.unchanged()) << c.what;
    EXPECT_EQ(listing(), before) << c.what;
  }
}

// What a writer may do while a read-only open reads, and whether the files read so far
// still belong to one committed state.
TEST_F(StagedDir, CommittedFilesNoticeAWriterThatMovesTheStateOn) {
  using Step = void (*)(StagedDir&);
  struct Case {
    std::string what;
    int renamed;  // the starting point, as committed_set; -1 no marker
    Step writer;
    bool unchanged;
  };
  auto finish = [](StagedDir& t) {
    EXPECT_EQ(recover_staged_files(t.d()), Recovery::RolledForward);
  };
  const std::vector<Case> cases = {
      {"renames under the same marker", 0,
       [](StagedDir& t) {
         fs::rename(t.dir_ / "a.bin.tmp", t.dir_ / "a.bin");
         fs::rename(t.dir_ / "b.bin.tmp", t.dir_ / "b.bin");
       },
       true},
      {"the set finished and its marker removed", 0, finish, false},
      {"a later set committed", -1,
       [](StagedDir& t) {
         StagedFiles files(t.d());
         files.stage("a.bin", "newer a");
         files.commit_marker();
       },
       false},
      {"a later set committed and applied", -1,
       [](StagedDir& t) {
         StagedFiles files(t.d());
         files.stage("b.bin", "newer b");
         files.commit();
       },
       false},
      {"one file replaced on its own", -1,
       [](StagedDir& t) { write_file_atomic(t.d(), "b.bin", "other b"); }, false},
      {"a file that was absent appears", 3,
       [](StagedDir& t) {
         t.write("gin.bin", "rebuilt");
         EXPECT_EQ(recover_staged_files(t.d()), Recovery::RolledForward);
       },
       false},
      {"nothing", -1, [](StagedDir&) {}, true},
  };
  for (const Case& c : cases) {
    reset_dir();
    if (c.renamed >= 0) {
      committed_set(c.renamed);
    } else {
      old_state();
    }
    CommittedFiles files = CommittedFiles::resolve(d());
    std::optional<std::string> a = read_committed(files, "a.bin");
    read_committed(files, "b.bin");
    read_committed(files, "gin.bin");
    c.writer(*this);
    EXPECT_EQ(files.unchanged(), c.unchanged) << c.what;
    // What was read stays readable through the held file, whatever the writer did.
    EXPECT_EQ(read_committed(files, "a.bin"), a) << c.what;
  }
}

// The race that makes an unchecked read unsound: the reader takes the marker, the writer
// finishes that set and starts staging the next one, and "<name>.tmp" is now half of a set
// that has not committed.
TEST_F(StagedDir, ALaterSetsStagedFileIsNeverTakenForTheCommittedOne) {
  committed_set(0);
  CommittedFiles files = CommittedFiles::resolve(d());
  ASSERT_TRUE(files.through_marker());
  ASSERT_EQ(recover_staged_files(d()), Recovery::RolledForward);
  write("a.bin.tmp", "half of a");
  EXPECT_EQ(read_committed(files, "a.bin"), "half of a");  // what the reader did read
  EXPECT_FALSE(files.unchanged());                         // so the open starts over
  CommittedFiles again = CommittedFiles::resolve(d());
  EXPECT_EQ(read_committed(again, "a.bin"), "new a");
  EXPECT_TRUE(again.unchanged());
}

TEST_F(StagedDir, WriteFileAtomicReplacesOneFile) {
  write("gin.bin", "old");
  write_file_atomic(d(), "gin.bin", "new");
  EXPECT_EQ(names(), (std::set<std::string>{"gin.bin"}));
  EXPECT_EQ(read("gin.bin"), "new");
}

}  // namespace
}  // namespace qv
