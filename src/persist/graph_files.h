// The graph and sorted-index files of a database directory as the checkpoint writes them
// and the open reads them back: the nine topology files and one "fieldidx_" file per
// in-memory sorted index.
#pragma once

#include <string>

#include "core/database.h"
#include "persist/file_checks.h"
#include "persist/snapshot_build.h"
#include "persist/staged_files.h"

namespace qv {

// Stages the nine topology files of the lists.
void stage_topology_files(StagedFiles& files, const GraphLists& lists);
// Reads the nine topology files of the committed state whole, compares them with what the
// checkpoint recorded (a damaged "spatial.bin" is derived from the documents again, any
// other fails the load naming it) and imports them into the in-memory graph. Throws the
// IoError of a required file that cannot be read, of a check, or of the import.
void load_topology_files(Database& db, CommittedFiles& files, const FileChecks& checks);

// Stages one field-index file per in-memory sorted index.
void stage_field_index_files(StagedFiles& files, const Database& db);

}  // namespace qv
