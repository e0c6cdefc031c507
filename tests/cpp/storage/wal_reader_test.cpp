#include "storage/wal_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/errors.h"
#include "storage/wal_test_support.h"

namespace qv {
namespace {

using waltest::ScratchDir;
using waltest::write_file;
using E = WalEntry;

const std::string kBinaryHeader("QVWB\x01\x00\x00\x00", 8);
const std::string kJsonHeader("QVWJ\x01\x00\x00\x00", 8);

WalEntry put(std::string slug) { return WalEntry{E::Put{std::move(slug), "{}"}}; }
WalEntry begin() { return WalEntry{E::TxnBegin{}}; }
WalEntry end() { return WalEntry{E::TxnEnd{}}; }

std::string frames(const std::vector<WalEntry>& entries, bool binary) {
  std::string out;
  for (const WalEntry& e : entries) out += wal_frame(e.encode(binary));
  return out;
}

struct Replayed {
  WalReplayResult result;
  std::vector<WalEntry> applied;
  WalReplayContext ctx;
};

Replayed replay(const std::string& path) {
  Replayed r;
  r.ctx.apply = [&r](WalEntry e) { r.applied.push_back(std::move(e)); };
  r.result = WalReader::open(path).replay(r.ctx);
  return r;
}

TEST(WalReader, EmptyHeaderOnlyAndTornFrameHeadersEndQuietly) {
  ScratchDir dir;
  std::string one = frames({put("a")}, true);
  for (std::string log : {std::string(), kBinaryHeader, kBinaryHeader.substr(0, 5),
                          kJsonHeader + std::string(3, '\0')}) {
    write_file(dir.wal(), log);
    Replayed r = replay(dir.wal());
    EXPECT_FALSE(r.result.corrupted);
    EXPECT_TRUE(r.applied.empty());
  }
  for (size_t cut = 1; cut < 8; ++cut) {
    write_file(dir.wal(), kBinaryHeader + one + one.substr(0, cut));
    Replayed r = replay(dir.wal());
    EXPECT_FALSE(r.result.corrupted) << cut;
    EXPECT_EQ(r.applied, std::vector<WalEntry>{put("a")});
    EXPECT_EQ(r.result.valid_end, 8 + one.size());
  }
}

TEST(WalReader, ReadsEachFormFromWhereItsFramesStart) {
  ScratchDir dir;
  std::vector<WalEntry> entries = {put("a"), WalEntry{E::Link{"a", "b", "t"}}, put("c")};
  struct Form {
    std::string log;
    WalFormat format;
  };
  const Form forms[] = {{kBinaryHeader + frames(entries, true), WalFormat::Binary},
                        {kJsonHeader + frames(entries, false), WalFormat::Json},
                        {frames(entries, false), WalFormat::Json}};  // legacy, no header
  for (const Form& f : forms) {
    write_file(dir.wal(), f.log);
    EXPECT_EQ(WalReader::open(dir.wal()).format(), f.format);
    Replayed r = replay(dir.wal());
    EXPECT_FALSE(r.result.corrupted);
    EXPECT_EQ(r.applied, entries);
    EXPECT_EQ(r.result.valid_end, f.log.size());
  }
  EXPECT_THROW(WalReader::open(dir.file("none.log")), IoError);
}

TEST(WalReader, StopsAtTheFirstUnusableFrame) {
  ScratchDir dir;
  std::string good = kBinaryHeader + frames({put("a"), put("b")}, true);
  std::string third = frames({put("c")}, true);
  std::string after = frames({put("d")}, true);
  auto with_length = [](std::string frame, uint32_t n) {
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<char>(n >> (8 * i));
    return frame;
  };
  std::string flipped_payload = third;
  flipped_payload[10] ^= 0x01;
  std::string flipped_crc = third;
  flipped_crc[0] ^= 0x80;
  std::string undecodable = wal_frame(std::string(1, '\x00'));  // Put with no fields
  const std::string bad_frames[] = {
      flipped_payload,
      flipped_crc,
      undecodable,
      third.substr(0, third.size() - 1),       // payload cut short by the end
      with_length(third, kWalMaxPayload + 1),  // above the bound
  };
  for (const std::string& bad : bad_frames) {
    write_file(dir.wal(), good + bad + after);
    Replayed r = replay(dir.wal());
    EXPECT_TRUE(r.result.corrupted);
    EXPECT_EQ(r.applied, (std::vector<WalEntry>{put("a"), put("b")}));
    EXPECT_EQ(r.result.valid_end, good.size());
    EXPECT_EQ(r.result.bad_frame_at, good.size());
    // The frame after the bad one is found, whether or not the bad one's length still leads
    // to it.
    WalDamageTail tail = scan_past_bad_frame(dir.wal(), r.result.bad_frame_at);
    EXPECT_EQ(tail.good_frames, 1u);
    EXPECT_EQ(tail.end, good.size() + bad.size() + after.size());
  }
}

TEST(WalReader, ScanPastABadFrameKeepsAGoodFrameEndingInZeros) {
  ScratchDir dir;
  std::string good = kBinaryHeader + frames({put("a")}, true);
  std::string bad = frames({put("b")}, true);
  bad[bad.size() - 1] ^= 0x01;
  // A vector of zeros ends its frame in zero bytes, which the reserved tail then continues.
  std::string after = frames({put("c"), WalEntry{E::PutVector{"c", "emb", {0.0f, 0.0f}}}}, true);
  ASSERT_EQ(after.back(), '\0');
  write_file(dir.wal(), good + bad + after + std::string(5000, '\0'));
  Replayed r = replay(dir.wal());
  ASSERT_TRUE(r.result.corrupted);
  WalDamageTail tail = scan_past_bad_frame(dir.wal(), r.result.bad_frame_at);
  EXPECT_EQ(tail.good_frames, 2u);
  EXPECT_EQ(tail.end, good.size() + bad.size() + after.size());
}

TEST(WalReader, FrameOfExactlyTheBoundIsRead) {
  ScratchDir dir;
  // A JSON Put whose payload is exactly 64 MiB.
  std::string overhead = WalEntry{E::Put{"a", ""}}.encode(false);
  WalEntry big{E::Put{"a", std::string(kWalMaxPayload - overhead.size(), 'x')}};
  ASSERT_EQ(big.encode(false).size(), kWalMaxPayload);
  write_file(dir.wal(), kJsonHeader + frames({big, put("b")}, false));
  Replayed r = replay(dir.wal());
  EXPECT_FALSE(r.result.corrupted);
  ASSERT_EQ(r.applied.size(), 2u);
  EXPECT_EQ(r.applied[1], put("b"));
}

TEST(WalReader, UnknownKindsAreSkipped) {
  ScratchDir dir;
  write_file(dir.wal(), kBinaryHeader + frames({put("a")}, true) +
                            wal_frame(std::string("\x14junk", 5)) + frames({put("b")}, true));
  EXPECT_EQ(replay(dir.wal()).applied, (std::vector<WalEntry>{put("a"), put("b")}));
  write_file(dir.wal(),
             kJsonHeader + wal_frame(R"({"op":"future_thing","x":1})") + frames({put("b")}, false));
  EXPECT_EQ(replay(dir.wal()).applied, std::vector<WalEntry>{put("b")});
}

TEST(WalReader, TransactionsApplyOnlyWhenComplete) {
  ScratchDir dir;
  struct Case {
    std::vector<WalEntry> log;
    std::vector<WalEntry> applied;
    bool open_at_end;
    size_t keep_frames;  // frames worth keeping
  };
  const Case cases[] = {
      {{begin(), put("a"), end()}, {put("a")}, false, 3},
      {{put("z"), begin(), put("a")}, {put("z")}, true, 1},
      {{begin(), put("a"), begin(), put("b"), end()}, {put("b")}, false, 5},
      // The dead transaction starts at the first TxnBegin: nothing after it was applied.
      {{put("z"), begin(), put("a"), begin(), put("b")}, {put("z")}, true, 1},
      {{end(), put("a")}, {put("a")}, false, 2},
  };
  for (const Case& c : cases) {
    write_file(dir.wal(), kBinaryHeader + frames(c.log, true));
    Replayed r = replay(dir.wal());
    EXPECT_FALSE(r.result.corrupted);
    EXPECT_EQ(r.applied, c.applied);
    EXPECT_EQ(r.ctx.txn_buffer.has_value(), c.open_at_end);
    std::vector<WalEntry> kept(c.log.begin(), c.log.begin() + c.keep_frames);
    EXPECT_EQ(r.result.valid_end, 8 + frames(kept, true).size());
  }
}

TEST(WalReader, NodesChangedOnlyForKindsThatRewriteDocumentsOrVectors) {
  ScratchDir dir;
  write_file(dir.wal(), kBinaryHeader + frames({WalEntry{E::Link{"a", "b", "t"}},
                                                WalEntry{E::CreateTable{"c", "{}"}}},
                                               true));
  EXPECT_FALSE(replay(dir.wal()).ctx.nodes_changed);
  const WalEntry changing[] = {put("a"), WalEntry{E::Remove{"a"}},
                               WalEntry{E::PutVector{"a", "v", {1.0f}}},
                               WalEntry{E::Update{"[]", "[]", 0}},
                               WalEntry{E::AlterTable{"c", R"({"op":"drop_column","name":"a","if_exists":false})"}}};
  for (const WalEntry& e : changing) {
    write_file(dir.wal(), kBinaryHeader + frames({e}, true));
    EXPECT_TRUE(replay(dir.wal()).ctx.nodes_changed);
  }
  // Set when the entry is applied, not when it is buffered.
  write_file(dir.wal(), kBinaryHeader + frames({begin(), put("a")}, true));
  EXPECT_FALSE(replay(dir.wal()).ctx.nodes_changed);
}

TEST(WalReader, LogCutAnywhereInsideItsLastFrame) {
  ScratchDir dir;
  for (bool binary : {true, false}) {
    std::string head =
        (binary ? kBinaryHeader : kJsonHeader) + frames({put("a"), put("b")}, binary);
    std::string last = frames({WalEntry{E::LinkMeta{"a", "b", "t", R"({"w":1})"}}}, binary);
    for (size_t cut = 0; cut < last.size(); ++cut) {
      write_file(dir.wal(), head + last.substr(0, cut));
      Replayed r = replay(dir.wal());
      EXPECT_EQ(r.applied, (std::vector<WalEntry>{put("a"), put("b")})) << cut;
      EXPECT_EQ(r.result.corrupted, cut >= 8) << cut;
      EXPECT_EQ(r.result.valid_end, head.size());
    }
  }
}

TEST(WalReader, ZerosToTheEndOfTheFileEndTheLogQuietly) {
  ScratchDir dir;
  for (bool binary : {true, false}) {
    std::string head =
        (binary ? kBinaryHeader : kJsonHeader) + frames({put("a"), put("b")}, binary);
    // Reserved tails shorter than a frame header, of one, and longer than the reader's
    // buffer.
    for (size_t zeros : {size_t{5}, size_t{8}, size_t{100}, WalReader::kBufferSize + 3}) {
      write_file(dir.wal(), head + std::string(zeros, '\0'));
      Replayed r = replay(dir.wal());
      EXPECT_FALSE(r.result.corrupted) << zeros;
      EXPECT_EQ(r.applied, (std::vector<WalEntry>{put("a"), put("b")}));
      EXPECT_EQ(r.result.valid_end, head.size());
    }
  }
  // An unfinished transaction before the zeros is dropped as at the file's end.
  std::string head = kBinaryHeader + frames({put("a")}, true);
  write_file(dir.wal(), head + frames({begin(), put("b")}, true) + std::string(4096, '\0'));
  Replayed r = replay(dir.wal());
  EXPECT_FALSE(r.result.corrupted);
  EXPECT_EQ(r.applied, std::vector<WalEntry>{put("a")});
  EXPECT_TRUE(r.ctx.txn_buffer.has_value());
  EXPECT_EQ(r.result.valid_end, head.size());
}

TEST(WalReader, ZerosFollowedByAnythingElseAreADamagedFrame) {
  ScratchDir dir;
  std::string head = kBinaryHeader + frames({put("a")}, true);
  std::string next = frames({put("b")}, true);
  const std::string tails[] = {
      std::string(64, '\0') + next,                 // a whole frame past the zeros
      std::string(4096, '\0') + "x",                // one stray byte at the very end
      std::string(8, '\0') + next.substr(8) + std::string(100, '\0'),  // header lost
  };
  for (const std::string& tail : tails) {
    write_file(dir.wal(), head + tail);
    Replayed r = replay(dir.wal());
    EXPECT_TRUE(r.result.corrupted);
    EXPECT_EQ(r.applied, std::vector<WalEntry>{put("a")});
    EXPECT_EQ(r.result.valid_end, head.size());
  }
}

TEST(WalReader, FrameTornInsideReservedZerosIsNeverRead) {
  // What a write into reserved space leaves when only a prefix of it reaches the disk: the
  // frame's first bytes, then the zeros that were there. The checksum covers the length
  // and the payload, so none of these reads as a frame; the reader says the log is damaged
  // exactly when a byte of the frame was written.
  ScratchDir dir;
  for (bool binary : {true, false}) {
    std::string head = (binary ? kBinaryHeader : kJsonHeader) + frames({put("a")}, binary);
    std::string last = frames({WalEntry{E::LinkMeta{"a", "b", "t", R"({"w":1})"}}}, binary);
    for (size_t cut = 0; cut < last.size(); ++cut) {
      std::string written = last.substr(0, cut);
      write_file(dir.wal(), head + written + std::string(last.size() - cut + 200, '\0'));
      Replayed r = replay(dir.wal());
      EXPECT_EQ(r.applied, std::vector<WalEntry>{put("a")}) << cut;
      EXPECT_EQ(r.result.corrupted, written.find_first_not_of('\0') != std::string::npos)
          << cut;
      // A torn last write: nothing good follows it.
      if (r.result.corrupted) {
        EXPECT_EQ(scan_past_bad_frame(dir.wal(), r.result.bad_frame_at).good_frames, 0u) << cut;
      }
      EXPECT_EQ(r.result.valid_end, head.size());
    }
  }
}

TEST(WalReader, LogStartIsReadFromAWholeFirstFrameOnly) {
  ScratchDir dir;
  for (bool binary : {true, false}) {
    const std::string header = binary ? kBinaryHeader : kJsonHeader;
    const std::string start = frames({WalEntry{E::LogStart{"log-7f3a"}}}, binary);
    const std::string whole = header + start + frames({put("a")}, binary);
    write_file(dir.wal(), whole);
    EXPECT_EQ(read_log_start(dir.wal()), "log-7f3a");
    // Cut anywhere before the start frame ends: no name.
    for (size_t cut = 0; cut < header.size() + start.size(); ++cut) {
      write_file(dir.wal(), whole.substr(0, cut));
      EXPECT_EQ(read_log_start(dir.wal()), std::nullopt) << binary << " " << cut;
    }
    // Any changed byte of the header or the start frame: no name, never another one.
    for (size_t at = 0; at < header.size() + start.size(); ++at) {
      if (at >= 4 && at < 8) continue;  // header bytes the reader does not look at
      std::string damaged = whole;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
      write_file(dir.wal(), damaged);
      EXPECT_EQ(read_log_start(dir.wal()), std::nullopt) << binary << " " << at;
    }
    // A log that begins with anything else, or is all zeros.
    write_file(dir.wal(), header + frames({put("a")}, binary));
    EXPECT_EQ(read_log_start(dir.wal()), std::nullopt);
    write_file(dir.wal(), std::string(whole.size(), '\0'));
    EXPECT_EQ(read_log_start(dir.wal()), std::nullopt);
  }
  // A first frame claiming more than a start frame ever holds is not read.
  std::string huge = kBinaryHeader + "\0\0\0\0" + std::string("\xff\xff\x00\x00", 4);
  write_file(dir.wal(), huge + std::string(100, 'x'));
  EXPECT_EQ(read_log_start(dir.wal()), std::nullopt);
  EXPECT_THROW(read_log_start(dir.file("absent.log")), IoError);
}

// The log a read-only open replayed, with a descriptor kept open for writing to it as its
// writer would.
struct LiveLog {
  std::string path;
  int writer = -1;
  ~LiveLog() {
    if (writer >= 0) ::close(writer);
  }
};

TEST(WalReader, FrameInFlightIsJudgedOnTheFileTheReplayRead) {
  ScratchDir dir;
  const std::string head = kBinaryHeader + frames({put("a")}, true);
  const std::string next = frames({put("b")}, true);
  const std::string after = frames({put("c")}, true);

  // The writer's frame in flight over the zeros it reserved, cut at every point past its
  // header: damage while it stays so, in flight once the writer finished it, even after a
  // checkpoint put a new log in its place.
  for (size_t cut = 8; cut < next.size(); ++cut) {
    LiveLog log{dir.wal()};
    const std::string rest = next.substr(cut);
    write_file(log.path, head + next.substr(0, cut) + std::string(rest.size() + 64, '\0'));
    Replayed r = replay(log.path);
    const bool torn = rest.find_first_not_of('\0') != std::string::npos;
    ASSERT_EQ(r.result.corrupted, torn) << cut;
    if (!torn) continue;
    ASSERT_TRUE(r.result.file.valid());
    EXPECT_EQ(r.result.bad_frame_at, head.size());
    EXPECT_FALSE(frame_was_in_flight(r.result.file.get(), r.result.bad_frame_at,
                                     r.result.length_at_open))
        << cut;
    log.writer = ::open(log.path.c_str(), O_WRONLY);
    ASSERT_GE(log.writer, 0);
    ASSERT_EQ(::pwrite(log.writer, rest.data(), rest.size(), static_cast<off_t>(head.size() + cut)),
              static_cast<ssize_t>(rest.size()));
    write_file(dir.file("new.log"), kBinaryHeader);
    ASSERT_EQ(std::rename(dir.file("new.log").c_str(), log.path.c_str()), 0);
    EXPECT_TRUE(frame_was_in_flight(r.result.file.get(), r.result.bad_frame_at,
                                    r.result.length_at_open))
        << cut;
  }
  // Cut short of the file's end as it stood: a write not yet done.
  write_file(dir.wal(), head + next.substr(0, 12));
  {
    Replayed r = replay(dir.wal());
    ASSERT_TRUE(r.result.corrupted);
    EXPECT_TRUE(frame_was_in_flight(r.result.file.get(), r.result.bad_frame_at,
                                    r.result.length_at_open));
  }

  // A frame that was whole when the open began and fails its check is damage; so is a
  // damaged length with good frames past it within that length.
  std::string bad_sum = head + next + after;
  bad_sum[head.size()] = static_cast<char>(bad_sum[head.size()] ^ 1);
  std::string bad_length = head + next + after;
  bad_length[head.size() + 4] = static_cast<char>(bad_length[head.size() + 4] + 100);
  for (const std::string& log : {bad_sum, bad_length}) {
    write_file(dir.wal(), log);
    Replayed r = replay(dir.wal());
    ASSERT_TRUE(r.result.corrupted);
    EXPECT_FALSE(frame_was_in_flight(r.result.file.get(), r.result.bad_frame_at,
                                     r.result.length_at_open));
    EXPECT_EQ(scan_past_bad_frame(r.result.file.get(), r.result.bad_frame_at).good_frames, 1u);
  }
  // The writer cut the file back past the frame once the open had begun (a closed log drops
  // its reserved zeros, an undone COMMIT its frames): the frame was the writer's.
  {
    write_file(dir.wal(), bad_sum);
    Replayed r = replay(dir.wal());
    ASSERT_TRUE(r.result.corrupted);
    ASSERT_EQ(::truncate(dir.wal().c_str(), static_cast<off_t>(head.size())), 0);
    EXPECT_TRUE(frame_was_in_flight(r.result.file.get(), r.result.bad_frame_at,
                                    r.result.length_at_open));
  }
  // A length no writer writes; no file at all.
  std::string absurd = head + next;
  absurd[head.size() + 7] = '\x7f';
  write_file(dir.wal(), absurd);
  Replayed r = replay(dir.wal());
  ASSERT_TRUE(r.result.corrupted);
  EXPECT_FALSE(frame_was_in_flight(r.result.file.get(), r.result.bad_frame_at,
                                   r.result.length_at_open));
  EXPECT_FALSE(frame_was_in_flight(-1, head.size(), absurd.size()));
  // A clean replay keeps no descriptor.
  write_file(dir.wal(), head);
  EXPECT_FALSE(replay(dir.wal()).result.file.valid());
}

}  // namespace
}  // namespace qv
