// Writing data files of a database directory: the one-file replace (write "<name>.tmp",
// sync, rename) and a set of such files staged together, so that a checkpoint first writes
// and syncs every new file under its temporary name and only then renames them over the
// old ones, one after the other. A set that is not committed removes its temporary files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// fsync, repeated while interrupted; throws IoError.
void fsync_or_throw(int fd);
// Syncs the directory itself, so that renames inside it survive a power loss; throws IoError.
void fsync_directory(const std::string& dir);
// Writes `bytes` to dir/name + ".tmp" (create, truncate, 0o666), syncs, closes, renames it to
// dir/name. Throws IoError; the temporary file is removed then.
void write_file_atomic(const std::string& dir, std::string_view name, std::string_view bytes);

class StagedFiles {
 public:
  explicit StagedFiles(std::string dir) : dir_(std::move(dir)) {}
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  // Removes the temporary files not yet renamed.
  ~StagedFiles();

  // Writes and syncs `bytes` as the temporary file `tmp_name`, to become `final_name` at
  // commit. Throws IoError.
  void stage(std::string_view final_name, std::string_view tmp_name, std::string_view bytes);
  void stage(std::string_view final_name, std::string_view bytes) {
    stage(final_name, std::string(final_name) + ".tmp", bytes);
  }
  // Adopts a temporary file the caller wrote and synced itself.
  void adopt(std::string_view final_name, std::string_view tmp_name);

  // Renames every staged file over its final name, in staging order, then syncs the
  // directory. Throws the first IoError; files renamed before it stay renamed.
  void commit();

 private:
  struct Entry {
    std::string final_path;
    std::string tmp_path;
    bool renamed = false;
  };
  std::string dir_;
  std::vector<Entry> entries_;
};

}  // namespace qv
