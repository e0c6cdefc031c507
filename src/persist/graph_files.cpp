#include "persist/graph_files.h"

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "common/byte_order.h"
#include "common/errors.h"
#include "storage/fieldstore.h"
#include "storage/file_io.h"
#include "storage/topology.h"

namespace qv {

namespace {

FieldIndexKey to_file_key(const IndexKey& k) {
  switch (k.kind()) {
    case IndexKey::Kind::Null:
      return FieldIndexKey::null();
    case IndexKey::Kind::Bool:
      return FieldIndexKey::of_bool(k.as_bool());
    case IndexKey::Kind::Number:
      return FieldIndexKey::of_number(k.as_number());
    case IndexKey::Kind::Str:
      return FieldIndexKey::of_str(k.as_str());
  }
  return FieldIndexKey::null();
}

}  // namespace

void stage_topology_files(StagedFiles& files, const GraphLists& lists) {
  TopologyFiles images = Topology::write(lists.nodes, lists.edges);
  auto in_order = images.in_order();
  for (size_t i = 0; i < kTopologyFileNames.size(); ++i) {
    files.stage(kTopologyFileNames[i], *in_order[i]);
  }
}

void load_topology_files(Database& db, CommittedFiles& dir_files, const FileChecks& checks) {
  TopologyFiles files;
  std::array<std::string*, 9> slots = {&files.nodes,   &files.adj_fwd,  &files.adj_rev,
                                       &files.idx,     &files.slugs,    &files.dict,
                                       &files.spatial, &files.edgemeta, &files.collections};
  for (size_t i = 0; i < kTopologyFileNames.size(); ++i) {
    std::optional<std::string> path = dir_files.path(kTopologyFileNames[i]);
    std::string_view name = kTopologyFileNames[i];
    if (i < 6) {
      // A required file's error fails the load.
      if (!path) {
        throw IoError(IoErrorKind::NotFound, fmt::format("{} is missing", name));
      }
      *slots[i] = read_whole_file(*path);
      checks.require(name, byte_span(*slots[i]));
      continue;
    }
    if (!path) {
      // Written by the checkpoint and gone since: its edges or summaries would be lost.
      if (checks.find(name) && name != "spatial.bin") {
        throw IoError(IoErrorKind::NotFound, fmt::format("{} is missing", name));
      }
      continue;
    }
    try {
      *slots[i] = read_whole_file(*path);
    } catch (const IoError&) {
      // An optional file that cannot be read counts as empty.
    }
    if (name == "spatial.bin") {
      // The summaries are derived from the documents: damaged ones are derived again.
      if (!checks.intact(name, byte_span(*slots[i]))) slots[i]->clear();
      continue;
    }
    checks.require(name, byte_span(*slots[i]));
  }
  db.import_topology(files);
}

void stage_field_index_files(StagedFiles& files, const Database& db) {
  for (const auto& [key, index] : db.btree_indexes) {
    std::vector<FieldIndexEntry> entries;
    entries.reserve(index.size());
    for (const auto& [k, ids] : index) entries.emplace_back(to_file_key(k), ids);
    files.stage(field_index_file_name(key.first, key.second), encode_field_index_file(entries));
  }
  // Indexes still served from their files are written again as they stand.
  for (const auto& [key, file] : db.field_index_files) {
    files.stage(field_index_file_name(key.first, key.second),
                encode_field_index_file(file.entries(false)));
  }
}

}  // namespace qv
