#include "storage/wal_reader.h"

#include <gtest/gtest.h>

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
                            wal_frame(std::string("\x13junk", 5)) + frames({put("b")}, true));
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

}  // namespace
}  // namespace qv
