// The text indexes (GIN trigrams, BM25, typo-tolerant search) that document writes keep
// current. The core decides when they are rebuilt; the text layer builds them.
#include "core/database.h"

namespace qv {

void Database::rebuild_gin_index(std::string_view field) {
  // seam: the text layer builds the field's GIN index from the documents of every table
  // that GIN-indexes it, stores it in gin_indexes and records build version "gin" 3.
  (void)field;
}

void Database::rebuild_bm25_index(std::string_view field) {
  // seam: the text layer builds the field's BM25 index from all documents, stores it in
  // bm25_indexes and records build version "bm25" 1.
  (void)field;
}

void Database::build_search_index(std::string_view collection,
                                  const std::vector<std::string>& fields) {
  // seam: the text layer builds the collection's search index over these fields and
  // stores it in search_indexes, replacing the previous one.
  (void)collection;
  (void)fields;
}

}  // namespace qv
