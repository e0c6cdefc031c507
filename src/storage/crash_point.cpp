/*
 * Decides at each named step whether the process ends there, using settings read once from the
 * environment. crash_due writes the trace line before it compares the step with the configured
 * one, so the trace includes the step that ends the process.
 */
#include "storage/crash_point.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>

namespace qv {

namespace {

struct CrashConfig {
  std::optional<CrashSetting> at;
  int trace_fd = -1;
  bool active = false;
};

const CrashConfig& config() {
  static const CrashConfig cfg = [] {
    CrashConfig c;
    if (const char* at = std::getenv("QV_CRASH_AT")) c.at = parse_crash_setting(at);
    if (const char* trace = std::getenv("QV_CRASH_TRACE"); trace && *trace) {
      c.trace_fd = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    }
    c.active = c.at.has_value() || c.trace_fd >= 0;
    return c;
  }();
  return cfg;
}

std::atomic<uint64_t> reached{0};

}  // namespace

std::optional<CrashSetting> parse_crash_setting(std::string_view text) {
  CrashSetting s;
  // Splits at the last colon: "a:b:3" gives step "a:b" and occurrence 3, while "a:" fails because
  // no digits follow.
  size_t colon = text.rfind(':');
  s.step = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string_view n = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), s.occurrence);
    if (ec != std::errc() || end != n.data() + n.size() || s.occurrence == 0) return std::nullopt;
  }
  if (s.step.empty()) return std::nullopt;
  return s;
}

bool crash_due(std::string_view step) {
  const CrashConfig& cfg = config();
  if (!cfg.active) return false;
  if (cfg.trace_fd >= 0) {
    // One write per line, unbuffered, so that the trace survives the crash it leads to.
    std::string line(step);
    line.push_back('\n');
    (void)!::write(cfg.trace_fd, line.data(), line.size());
  }
  if (!cfg.at || cfg.at->step != step) return false;
  // fetch_add returns the count before this call: with occurrence 3, the third match sees 2 + 1 ==
  // 3. Later matches no longer compare equal.
  return reached.fetch_add(1) + 1 == cfg.at->occurrence;
}

void crash_now() { ::_exit(kCrashExitCode); }

}  // namespace qv
