// Shared by the log tests: a scratch directory, whole-file helpers, and a log file whose
// writes, syncs and truncations can be made to fail.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/errors.h"
#include "storage/scratch_files.h"
#include "storage/wal_file.h"

namespace qv::waltest {

using ::qv::scratch::read_file;
using ::qv::scratch::write_file;

// A scratch directory with the log's usual name in it.
class ScratchDir : public ::qv::scratch::TempDir {
 public:
  std::string wal() const { return file("wal.log"); }
};

// What the faulty file does; the test keeps a handle and changes it as it goes.
struct FaultPlan {
  // A write fails with EIO after handing this many of its bytes to the file (-1: never).
  int64_t fail_write_after = -1;
  // The write that brings `writes` to this number hands half its bytes to the file, then
  // fails with EIO; the writes after it go through (0: none).
  int fail_write_number = 0;
  // The next this many syncs fail with EIO.
  int sync_failures = 0;
  bool fail_truncate = false;
  int syncs = 0;
  int writes = 0;
};

// The real file underneath, with the plan's faults in front of it.
class FaultyWalFile final : public WalFile {
 public:
  FaultyWalFile(std::unique_ptr<WalFile> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  void write(std::span<const uint8_t> bytes) override {
    ++plan_->writes;
    if (plan_->fail_write_after >= 0) {
      size_t part = std::min(bytes.size(), static_cast<size_t>(plan_->fail_write_after));
      inner_->write(bytes.first(part));
      throw IoError::from_errno(EIO);
    }
    if (plan_->writes == plan_->fail_write_number) {
      inner_->write(bytes.first(bytes.size() / 2));
      throw IoError::from_errno(EIO);
    }
    inner_->write(bytes);
  }
  void sync() override {
    ++plan_->syncs;
    if (plan_->sync_failures > 0) {
      --plan_->sync_failures;
      throw IoError::from_errno(EIO);
    }
    inner_->sync();
  }
  void truncate(uint64_t length) override {
    if (plan_->fail_truncate) throw IoError::from_errno(EROFS);
    inner_->truncate(length);
  }
  uint64_t size() override { return inner_->size(); }

 private:
  std::unique_ptr<WalFile> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

inline WalFileOpener faulty_opener(std::shared_ptr<FaultPlan> plan) {
  return [plan](const std::string& path, bool create) -> std::unique_ptr<WalFile> {
    return std::make_unique<FaultyWalFile>(open_wal_file(path, create), plan);
  };
}

}  // namespace qv::waltest
