// The text index files of a database directory ("bm25.bin" with the postings files,
// "gin.bin", "search.bin"): staged with the checkpoint's set, committed as a set of their own
// after a BM25 rebuild, and loaded or rebuilt at open.
//
// The files always describe one state together with the snapshot and log beside them:
//   - the checkpoint stages complete files in its own set (a mapped index is copied out of
//     its mapping; the postings files of dropped indexes are deleted in the set);
//   - a BM25 rebuild between checkpoints stages its postings and "bm25.bin" as "*.tmp" files
//     and commits them by marker, so a "bm25.bin" never pairs with another build's postings;
//   - the open loads a file only when the log replay changed no document (the log then
//     holds nothing the files lack), installs only what the catalog declares after the
//     replay, and builds each declaration the file lacks; a file that does not load is
//     rebuilt in full. Its saves are atomic replaces; a read-only open saves nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "persist/staged_files.h"

namespace qv {

// Stages "gin.bin", "search.bin", "bm25.bin" and the postings files that are not on disk
// yet into `files`, and deletes postings files of indexes that no longer exist. Returns
// the BM25 fields whose postings were staged: once the set is applied, attach_bm25_postings
// lets them read their postings from the files. Throws IoError.
std::vector<std::string> stage_text_index_files(StagedFiles& files, const Database& db);
// The BM25 part of the above alone.
std::vector<std::string> stage_bm25_files(StagedFiles& files, const Database& db);
// Each named index whose postings are in memory reads them from its committed postings file
// instead; one whose file cannot be opened keeps them in memory.
void attach_bm25_postings(Database& db, const std::vector<std::string>& fields);

// The database's bm25_files_saver: commits the BM25 files as a set of their own. Throws
// IoError.
void commit_bm25_files(Database& db);

// The open's step for the text indexes, once the log is replayed and the catalog final.
void open_text_indexes(Database& db, CommittedFiles& files, bool nodes_changed);

// The text indexes of a database opened without a directory, from whole copies of
// "gin.bin" and "search.bin" held in memory and the BM25 indexes decoded from a copy of
// "bm25.bin" (none: not available). What the catalog declares is taken from them where they
// have it and built otherwise, as is a copy that does not decode.
void load_text_indexes_from_bytes(
    Database& db, const std::optional<std::string>& gin_bytes,
    const std::optional<std::string>& search_bytes,
    std::optional<std::vector<std::pair<std::string, Bm25Index>>> bm25);

}  // namespace qv
