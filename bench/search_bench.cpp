// The ordered-key dictionary of the search index beside the floor (a sorted std::vector of
// strings, brute-force edit distance) and, where installed, the Python package rapidfuzz
// (process.extract with a Levenshtein cutoff), on 1,000,000 generated English-like words.
// Prints build time, bytes per key, exact lookups per second and fuzzy lookups per second at
// distances 1 and 2, with ratios to ours, for a few block sizes of our layout.
//
// All sides: one thread, the keys in memory. A lookup answers one query: an exact lookup
// whether the key is there (ours also returns its value), a fuzzy lookup every key within
// the distance (ours through a Levenshtein automaton over the blocks, the floor by scanning
// every key, rapidfuzz by scoring every key from Python, one call per query).
//
//     search_bench [--keys N] [--python PATH]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_order.h"
#include "text/levenshtein_automaton.h"
#include "text/ordered_key_map.h"
#include "text/unicode_text.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Syllables with English onsets, vowels and codas, and the odd suffix.
std::string make_word(std::mt19937_64& rng) {
  // Drawn uniformly by entry, so the one empty string lets about 1 syllable in 46 open on its
  // vowel.
  static const char* onsets[] = {"",    "b",  "c",  "d",  "f",  "g",  "h",  "j",  "k",  "l",
                                 "m",   "n",  "p",  "r",  "s",  "t",  "v",  "w",  "y",  "z",
                                 "bl",  "br", "ch", "cl", "cr", "dr", "fl", "fr", "gl", "gr",
                                 "pl",  "pr", "sc", "sh", "sk", "sl", "sm", "sn", "sp", "st",
                                 "str", "sw", "th", "tr", "wh", "qu"};
  // An entry listed twice is drawn twice as often: "a" has 2 chances in 16, "u" has 1. No entry is
  // empty, so a generated word has at least one letter.
  static const char* vowels[] = {"a", "e",  "i",  "o",  "u",  "a",  "e",  "i",
                                 "o", "ai", "ea", "ee", "oo", "ou", "ie", "y"};
  // Three of the 27 entries are empty, so about one syllable in nine ends on its vowel.
  static const char* codas[] = {"",   "",   "",   "b",  "ck", "d",  "ff", "g",  "l",
                                "ll", "m",  "n",  "nd", "ng", "nk", "nt", "p",  "r",
                                "rd", "rk", "rt", "s",  "ss", "st", "t",  "th", "x"};
  static const char* suffixes[] = {"ing", "ed", "er", "s", "ly", "tion", "ness", "able", "est"};
  // The list must arrive as an array reference: sizeof then gives its length, which a decayed
  // pointer would not.
  auto pick = [&](const auto& list) {
    return std::string(list[rng() % (sizeof list / sizeof list[0])]);
  };
  // Repeats act as weights: 1, 2, 3 and 4 syllables come with chances 1/7, 2/7, 3/7 and 1/7, about
  // 2.6 on average. The modulus below must match the number of entries.
  static const int syllable_weights[] = {1, 2, 2, 3, 3, 3, 4};
  const int syllables = syllable_weights[rng() % 7];
  std::string w;
  for (int i = 0; i < syllables; ++i) w += pick(onsets) + pick(vowels) + pick(codas);
  if (rng() % 3 == 0) w += pick(suffixes);
  return w;
}

// One random edit (insertion, deletion or substitution of a letter).
std::string typo(std::string w, std::mt19937_64& rng) {
  // Letter, place and kind are drawn whichever edit is chosen, so one call takes three numbers
  // from the generator. The place may equal w.size(): an insertion then appends, while a deletion
  // or substitution leaves the word as it was.
  const char letter = static_cast<char>('a' + rng() % 26);
  const size_t at = rng() % (w.size() + 1);
  switch (rng() % 3) {
    case 0:
      w.insert(w.begin() + at, letter);
      break;
    case 1:
      if (at < w.size()) w.erase(w.begin() + at);
      break;
    default:
      if (at < w.size()) w[at] = letter;
  }
  return w;
}

// Levenshtein distance over bytes, keeping one row of the table. After pass i, row[j] is the
// distance from the first i bytes of a to the first j of b. For "cat" and "cut" the row goes 0 1 2
// 3, then 1 0 1 2, 2 1 1 2 and 3 2 2 1, so the answer is 1. The caller lends the row so that a
// scan over many words reuses its memory.
size_t edit_distance(std::string_view a, std::string_view b, std::vector<size_t>& row) {
  row.resize(b.size() + 1);
  // Against an empty prefix of a, reaching j bytes of b takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous pass's value one column to the left, which the writes to row would
    // otherwise have lost.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      // In order: drop a byte of a, add a byte of b, or match or replace. row[j - 1] already
      // belongs to this pass, while up and diag come from the one before.
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The results of one engine. Whatever an engine does not measure stays zero: mismatches is set
// only by the run checked against brute force, and the floor fills in no hit counts.
struct Figures {
  double build_s = 0, bytes_per_key = 0, exact_per_s = 0, fuzzy1_per_s = 0, fuzzy2_per_s = 0;
  size_t hits1 = 0, hits2 = 0, mismatches = 0, found = 0;
};

// Reading the files stays outside the timer. Each distance prints one line, "distance
// queries-per-second hits", which main reads back with fscanf, so the two formats must change
// together. A missing package ends the script with status 3.
const char* kPeerScript = R"(
import sys, time
try:
    from rapidfuzz import process
    from rapidfuzz.distance import Levenshtein
except ImportError:
    sys.exit(3)
words = open(sys.argv[1]).read().split('\n')
for d, path in ((1, sys.argv[2]), (2, sys.argv[3])):
    queries = open(path).read().split('\n')
    t = time.perf_counter()
    hits = 0
    for q in queries:
        hits += len(process.extract(q, words, scorer=Levenshtein.distance, score_cutoff=d,
                                    limit=None))
    el = time.perf_counter() - t
    print(d, len(queries) / el, hits)
)";

std::string write_temp(const std::string& dir, const char* name, const std::string& text) {
  const std::string path = dir + "/" + name;
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // path is handed to another process.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Joins the first n strings, or all of them if there are fewer. No newline follows the last one,
// because the script's split would turn it into an extra empty word.
std::string join(const std::vector<std::string>& v, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < v.size(); ++i) {
    if (i) out += '\n';
    out += v[i];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n_keys = 1'000'000;
  std::string python = "python3";
  // Options are read as name and value pairs. An unknown name is skipped along with its value, and
  // a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--keys") n_keys = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--python") python = argv[i + 1];
  }
  // One generator with a fixed seed feeds the words, the shuffle and the queries in turn, so an
  // extra draw anywhere changes everything after it.
  std::mt19937_64 rng(2024);
  std::vector<std::string> words;
  {
    std::vector<std::string> all;
    all.reserve(n_keys * 2);
    // Overshoots by 30% to leave room for duplicates: for 1,000,000 keys it fills up to 1,300,000
    // and then removes repeats. If fewer than n_keys remain, it tops the list up and tries again.
    while (true) {
      while (all.size() < n_keys * 13 / 10) all.push_back(make_word(rng));
      // unique drops only neighbouring equals, hence the sort.
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      if (all.size() >= n_keys) break;
    }
    // The list is in order here, so cutting it without a shuffle would keep just the
    // alphabetically first words. The second sort restores the order that the brute-force
    // comparison relies on.
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(n_keys);
    std::sort(all.begin(), all.end());
    words = std::move(all);
  }
  size_t total_bytes = 0;
  for (const auto& w : words) total_bytes += w.size();
  std::printf(
      "search dictionary: %zu generated English-like words, %.1f bytes on average, %ld "
      "cores\n\n",
      words.size(), static_cast<double>(total_bytes) / words.size(), sysconf(_SC_NPROCESSORS_ONLN));

  // The costlier the lookup, the fewer the queries. A floor query computes a distance for every
  // key, 20 million per distance at the default size. n_floor must not exceed either fuzzy count,
  // since it indexes both lists.
  const size_t n_exact = 1'000'000, n_fuzzy1 = 2000, n_fuzzy2 = 500, n_floor = 20;
  std::vector<std::string> exact_q(n_exact), fuzzy1_q(n_fuzzy1), fuzzy2_q(n_fuzzy2);
  // Three queries in four are present keys; the fourth is a fresh word that may be present by
  // chance.
  for (auto& q : exact_q) q = rng() % 4 ? words[rng() % words.size()] : make_word(rng);
  for (auto& q : fuzzy1_q) q = typo(words[rng() % words.size()], rng);
  // Two single edits keep the query within distance 2 of its source word, so that word is among
  // the expected matches.
  for (auto& q : fuzzy2_q) q = typo(typo(words[rng() % words.size()], rng), rng);

  auto run_ours = [&](uint32_t per_block, bool check_against_floor) {
    Figures f;
    auto t = Clock::now();
    qv::OrderedKeyMapBuilder b(per_block);
    for (size_t i = 0; i < words.size(); ++i) b.add(words[i], i * 37);
    // The bytes move into shared storage before the span over them is taken, so the view refers to
    // their final place and the holder travels with it.
    auto holder = std::make_shared<const std::string>(std::move(b).finish());
    f.build_s = seconds_since(t);
    f.bytes_per_key = static_cast<double>(holder->size()) / words.size();
    auto m = qv::OrderedKeyMap::open(qv::SharedBytes{holder, qv::byte_span(*holder)});
    if (!m) {
      std::fprintf(stderr, "open failed\n");
      std::exit(1);
    }
    t = Clock::now();
    // Adding up the hits keeps the lookups from being optimized away and gives a total to compare
    // with the floor's.
    for (const auto& q : exact_q) f.found += m->get(q).has_value();
    f.exact_per_s = exact_q.size() / seconds_since(t);
    auto fuzzy = [&](const std::vector<std::string>& qs, uint32_t d, size_t& hits) {
      const auto t0 = Clock::now();
      for (const auto& q : qs) {
        // Building the automaton is part of answering a query, so it is timed too.
        auto a = qv::LevenshteinAutomaton::build(q, d);
        for (auto s = m->matching(*a); s.next();) ++hits;
      }
      return qs.size() / seconds_since(t0);
    };
    f.fuzzy1_per_s = fuzzy(fuzzy1_q, 1, f.hits1);
    f.fuzzy2_per_s = fuzzy(fuzzy2_q, 2, f.hits2);
    if (check_against_floor) {
      // The first queries must find exactly what brute force finds.
      std::vector<size_t> row;
      size_t mismatches = 0;
      for (uint32_t d = 1; d <= 2; ++d) {
        const auto& qs = d == 1 ? fuzzy1_q : fuzzy2_q;
        for (size_t i = 0; i < n_floor; ++i) {
          std::vector<std::string> ours, brute;
          auto a = qv::LevenshteinAutomaton::build(qs[i], d);
          for (auto s = m->matching(*a); s.next();) ours.emplace_back(s.key());
          for (const auto& w : words) {
            if (edit_distance(qs[i], w, row) <= d) brute.push_back(w);
          }
          // Compares order as well as content: brute follows the sorted words, so the map must
          // yield its matches in that same order.
          mismatches += ours != brute;
        }
      }
      f.mismatches = mismatches;
    }
    return f;
  };

  std::printf("%-28s %10s %10s %14s %12s %12s\n", "engine", "build s", "bytes/key", "exact/s",
              "fuzzy1/s", "fuzzy2/s");
  Figures ours;
  // The default block size must be one of these. Its run alone is checked and copied to ours,
  // which supplies the closing ratios.
  for (uint32_t per_block : {16u, 32u, 64u}) {
    const Figures f =
        run_ours(per_block, per_block == qv::OrderedKeyMapBuilder::kDefaultKeysPerBlock);
    std::printf("%-28s %10.3f %10.2f %14.0f %12.0f %12.0f\n",
                ("quorvel, " + std::to_string(per_block) + " keys/block").c_str(), f.build_s,
                f.bytes_per_key, f.exact_per_s, f.fuzzy1_per_s, f.fuzzy2_per_s);
    if (per_block == qv::OrderedKeyMapBuilder::kDefaultKeysPerBlock) ours = f;
  }

  // The floor: the sorted vector itself, binary search and a full scan per fuzzy query.
  Figures floor;
  {
    auto t = Clock::now();
    // words is already sorted, so this build time is a copy plus a sort of ordered input.
    std::vector<std::string> v(words.begin(), words.end());
    std::sort(v.begin(), v.end());
    floor.build_s = seconds_since(t);
    size_t bytes = v.capacity() * sizeof(std::string);
    // Counts heap memory only for strings too long for the 15-byte inline buffer of libstdc++.
    // With its 32-byte string object, a 10-byte word costs 32 bytes, and a 20-byte word with
    // capacity 20 costs 32 + 21 = 53.
    for (const auto& w : v) bytes += w.size() < 16 ? 0 : w.capacity() + 1;
    floor.bytes_per_key = static_cast<double>(bytes) / v.size();
    t = Clock::now();
    for (const auto& q : exact_q) floor.found += std::binary_search(v.begin(), v.end(), q);
    floor.exact_per_s = exact_q.size() / seconds_since(t);
    std::vector<size_t> row;
    for (uint32_t d = 1; d <= 2; ++d) {
      const auto& qs = d == 1 ? fuzzy1_q : fuzzy2_q;
      t = Clock::now();
      size_t hits = 0;
      for (size_t i = 0; i < n_floor; ++i) {
        for (const auto& w : v) hits += edit_distance(qs[i], w, row) <= d;
      }
      (d == 1 ? floor.fuzzy1_per_s : floor.fuzzy2_per_s) = n_floor / seconds_since(t);
    }
  }
  std::printf("%-28s %10.3f %10.2f %14.0f %12.1f %12.1f\n", "sorted vector, brute force",
              floor.build_s, floor.bytes_per_key, floor.exact_per_s, floor.fuzzy1_per_s,
              floor.fuzzy2_per_s);

  // rapidfuzz, in its own interpreter, on the same words and the first queries.
  double peer1 = 0, peer2 = 0;
  {
    // mkdtemp replaces the X's in place, so this has to be a writable array. If it fails, the
    // comparison is left out.
    char dir_template[] = "/tmp/search_bench.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir != nullptr) {
      const std::string script = write_temp(dir, "peer.py", kPeerScript);
      const std::string wf = write_temp(dir, "words.txt", join(words, words.size()));
      // Fifty queries suffice because the script reports a rate, which can be compared whatever
      // the count.
      const std::string q1 = write_temp(dir, "q1.txt", join(fuzzy1_q, 50));
      const std::string q2 = write_temp(dir, "q2.txt", join(fuzzy2_q, 50));
      const std::string cmd = python + " " + script + " " + wf + " " + q1 + " " + q2;
      if (FILE* p = popen(cmd.c_str(), "r")) {
        int d;
        double qps;
        size_t hits;
        while (std::fscanf(p, "%d %lf %zu", &d, &qps, &hits) == 3) (d == 1 ? peer1 : peer2) = qps;
        // pclose waits for the interpreter to exit, so the files are still there while it runs.
        // The script's status 3 arrives here as a non-zero result.
        const int rc = pclose(p);
        if (rc != 0) std::printf("%-28s not installed (or failed)\n", "rapidfuzz");
      }
      std::remove(script.c_str());
      std::remove(wf.c_str());
      std::remove(q1.c_str());
      std::remove(q2.c_str());
      // rmdir removes only an empty directory, so the four files go first.
      rmdir(dir);
    }
    // Still zero when the script reported nothing; the same test further down guards the
    // divisions.
    if (peer1 > 0) {
      std::printf("%-28s %10s %10s %14s %12.1f %12.1f\n", "rapidfuzz process.extract", "-", "-",
                  "-", peer1, peer2);
    }
  }

  // Speeds are ours over the floor's and size is the floor's over ours, so above 1 favours ours
  // throughout: 40 bytes per key against 10 prints x4.00.
  std::printf(
      "\nours (%u keys/block) vs floor: exact x%.2f, fuzzy1 x%.0f, fuzzy2 x%.0f, "
      "size x%.2f smaller\n",
      qv::OrderedKeyMapBuilder::kDefaultKeysPerBlock, ours.exact_per_s / floor.exact_per_s,
      ours.fuzzy1_per_s / floor.fuzzy1_per_s, ours.fuzzy2_per_s / floor.fuzzy2_per_s,
      floor.bytes_per_key / ours.bytes_per_key);
  if (peer1 > 0) {
    std::printf("ours vs rapidfuzz: fuzzy1 x%.0f, fuzzy2 x%.0f\n", ours.fuzzy1_per_s / peer1,
                ours.fuzzy2_per_s / peer2);
  }
  std::printf(
      "exact hits: ours %zu, floor %zu; fuzzy results differing from brute force on %zu "
      "checked queries: %zu\n",
      ours.found, floor.found, 2 * n_floor, ours.mismatches);
  // The hits come from the timed runs over the full query lists, hence these divisors and not
  // n_floor.
  std::printf("matches per query: distance 1 %.1f, distance 2 %.1f\n",
              static_cast<double>(ours.hits1) / n_fuzzy1,
              static_cast<double>(ours.hits2) / n_fuzzy2);
  return 0;
}
