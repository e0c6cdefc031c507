// Helpers shared by the storage tests: a scratch directory and byte-string builders.
#pragma once

#include <initializer_list>
#include <string>

#include "storage/scratch_files.h"

namespace qv::testing {

using ::qv::scratch::read_file;
using ::qv::scratch::TempDir;
using ::qv::scratch::write_file;

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

}  // namespace qv::testing
