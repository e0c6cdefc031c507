// How many rounds a randomized suite runs. By default a fixed count, so that every machine
// runs the same cases whatever its speed; a soak (a number of seconds, from the suite's
// variable) runs as many rounds as start within it instead, and prints how many it reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace qv::testing {

// The seconds a variable of the environment asks for, if it is set.
inline std::optional<double> soak_seconds(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr) return std::nullopt;
  return std::atof(v);
}

class CaseRounds {
 public:
  CaseRounds(uint64_t count, std::optional<double> soak)
      : count_(count), soak_(soak), start_(std::chrono::steady_clock::now()) {}

  // Whether another round runs; counts it when it does.
  bool next() {
    bool more;
    if (!soak_) {
      more = done_ < count_;
    } else {
      more = done_ == 0 || std::chrono::steady_clock::now() - start_ <
                               std::chrono::duration<double>(*soak_);
      if (!more) std::fprintf(stderr, "soak of %.0f s: %llu rounds\n", *soak_,
                              static_cast<unsigned long long>(done_));
    }
    if (more) ++done_;
    return more;
  }

  uint64_t done() const { return done_; }

 private:
  uint64_t count_;
  std::optional<double> soak_;
  std::chrono::steady_clock::time_point start_;
  uint64_t done_ = 0;
};

}  // namespace qv::testing
