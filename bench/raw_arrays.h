// The raw arrays the C++ vector benches read (little-endian f32, i32 or u64 values and nothing
// else in the file: what bench/vectors.py writes, or a graph a bench kept), read whole.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

template <typename T>
std::vector<T> read_all(const char* path, const char* program) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", program, path);
    std::exit(1);
  }
  const auto bytes = static_cast<size_t>(in.tellg());
  std::vector<T> out(bytes / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()),
          static_cast<std::streamsize>(out.size() * sizeof(T)));
  return out;
}
