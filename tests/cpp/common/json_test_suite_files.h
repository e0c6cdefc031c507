// The JSONTestSuite cases under tests/data/jsontestsuite, for the tests that hold a JSON
// reader or writer to them: each file's name and bytes.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {

inline std::vector<std::pair<std::string, std::string>> json_test_suite_files() {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> files;
  fs::path dir = fs::path(QV_TESTDATA_DIR) / "jsontestsuite";
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    files.emplace_back(entry.path().filename().string(), ss.str());
  }
  return files;
}

}  // namespace qv::testing
