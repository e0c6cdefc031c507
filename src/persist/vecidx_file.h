// "vecidx.bin": the compact vector indexes of a directory. "QVVEC001", u32 entry count, then
// per entry u16 name length, the UTF-8 name and one CompactVectorIndex blob. Read at a paged
// open, all or nothing and silently; the checkpoint keeps, trims or removes it.
#pragma once

#include <string>

#include "core/database.h"
#include "persist/staged_files.h"

namespace qv {

inline constexpr std::string_view kVecidxFileName = "vecidx.bin";

// Fills db.compact_vector_indexes from the file at `path` (a later entry of a name replaces
// an earlier one) and records the file's entry count; any defect leaves both unchanged.
void read_vector_index_file(Database& db, const std::string& path);

// Stages the file's part of a checkpoint: unchanged while every entry the open read is still
// in use (or, with none read, while no vector changed), rewritten with the entries still in
// use (their bytes copied), else removed.
void stage_vector_index_file(StagedFiles& files, const Database& db);

}  // namespace qv
