/*
 * Maps a ten-byte temporary file, fresh for each test, and checks the mapped bytes, ownership
 * passing through moves and reset, and the requests for which map yields nothing.
 */
#include "common/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qv {
namespace {

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/qvmapXXXXXX";
    // mkstemp replaces the X characters in place and opens the result, so path_ has to be copied
    // after this call.
    fd_ = ::mkstemp(path);
    ASSERT_GE(fd_, 0);
    path_ = path;
    ASSERT_EQ(::write(fd_, "hello, map", 10), 10);
  }
  void TearDown() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(MappedFileTest, MapsAndReleases) {
  auto m = MappedFile::map(fd_, 5);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data()), m->size()), "hello");
  MappedFile moved = std::move(*m);
  EXPECT_TRUE(m->empty());
  EXPECT_EQ(moved.size(), 5u);
  moved = *MappedFile::map(fd_, 10);  // the earlier mapping is released on assignment
  EXPECT_EQ(moved.bytes().back(), 'p');
  moved.reset();
  EXPECT_TRUE(moved.empty());
}

TEST_F(MappedFileTest, RefusalsAreAbsent) {
  EXPECT_FALSE(MappedFile::map(fd_, 0));
  EXPECT_FALSE(MappedFile::map(-1, 10));
  {
    // The refusal lasts as long as this object: the same request succeeds once the block has
    // ended.
    MappedFile::RefuseForTesting refuse;
    EXPECT_FALSE(MappedFile::map(fd_, 10));
  }
  EXPECT_TRUE(MappedFile::map(fd_, 10));
}

}  // namespace
}  // namespace qv
