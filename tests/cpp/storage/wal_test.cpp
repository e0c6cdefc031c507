#include "storage/wal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/errors.h"
#include "storage/wal_reader.h"
#include "storage/wal_test_support.h"

namespace qv {
namespace {

using waltest::FaultPlan;
using waltest::read_file;
using waltest::ScratchDir;
using waltest::write_file;

const std::string kBinaryHeader("QVWB\x01\x00\x00\x00", 8);
const std::string kJsonHeader("QVWJ\x01\x00\x00\x00", 8);

WalEntry put(std::string slug, std::string payload = "{}") {
  return WalEntry{WalEntry::Put{std::move(slug), std::move(payload)}};
}

// The log's bytes up to `length`, checking that only zeros (space reserved ahead) follow.
std::string logged(const std::string& path, uint64_t length) {
  std::string file = read_file(path);
  EXPECT_GE(file.size(), length);
  EXPECT_EQ(file.find_first_not_of('\0', length), std::string::npos);
  return file.substr(0, length);
}

uint32_t le32_at(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
         uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

TEST(Wal, NewLogsGetTheHeaderOfTheFormAskedFor) {
  ScratchDir dir;
  {
    Wal w = Wal::create(dir.wal(), true);
    EXPECT_TRUE(w.binary());
    EXPECT_EQ(w.sync_level, 0);
  }
  EXPECT_EQ(read_file(dir.wal()), kBinaryHeader);
  // An empty file and a torn header of 1 to 7 bytes are started afresh.
  for (std::string old : {std::string(), std::string("QVW"), std::string("QVWJ\x01\x00\x00", 7)}) {
    write_file(dir.wal(), old);
    { Wal w = Wal::create(dir.wal(), false); }
    EXPECT_EQ(read_file(dir.wal()), kJsonHeader);
  }
}

TEST(Wal, ExistingLogsKeepTheirForm) {
  ScratchDir dir;
  write_file(dir.wal(), kJsonHeader);
  {
    Wal w = Wal::create(dir.wal(), true);
    EXPECT_FALSE(w.binary());
    w.append(put("a"), false);
  }
  EXPECT_EQ(read_file(dir.wal()), kJsonHeader + wal_frame(put("a").encode(false)));

  // A legacy log (JSON frames from offset 0) stays headerless.
  std::string legacy = wal_frame(put("x").encode(false));
  write_file(dir.wal(), legacy);
  {
    Wal w = Wal::create(dir.wal(), true);
    EXPECT_FALSE(w.binary());
  }
  EXPECT_EQ(read_file(dir.wal()), legacy);
}

TEST(Wal, ReadFormat) {
  ScratchDir dir;
  for (std::string s : {"", "Q", "QVW", "QVWJ....", "QVWX....", "{\"op\""}) {
    write_file(dir.wal(), s);
    EXPECT_EQ(Wal::read_format(dir.wal()), WalFormat::Json) << s;
  }
  write_file(dir.wal(), "QVWB");
  EXPECT_EQ(Wal::read_format(dir.wal()), WalFormat::Binary);
  try {
    (void)Wal::read_format(dir.file("missing.log"));
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::NotFound);
  }
}

TEST(Wal, FramesAreChecksumLengthPayload) {
  ScratchDir dir;
  {
    Wal w = Wal::create(dir.wal(), true);
    w.append(put("a", R"({"k":"v"})"), true);
    w.append(WalEntry{WalEntry::TxnEnd{}}, true);
  }
  std::string file = read_file(dir.wal());
  std::string p1 = put("a", R"({"k":"v"})").encode(true);
  ASSERT_EQ(file.size(), 8 + (p1.size() + 8) + (1 + 8));
  size_t at = 8;
  EXPECT_EQ(le32_at(file, at + 4), p1.size());
  EXPECT_EQ(le32_at(file, at), crc32_ieee(std::string_view(file).substr(at + 4, 4 + p1.size())));
  EXPECT_EQ(file.substr(at + 8, p1.size()), p1);
  at += 8 + p1.size();
  EXPECT_EQ(le32_at(file, at + 4), 1u);
  EXPECT_EQ(file.substr(at + 8), std::string(1, '\x0C'));
}

TEST(Wal, SyncsOnlyWhenAskedAndNeverOnDrop) {
  ScratchDir dir;
  auto plan = std::make_shared<FaultPlan>();
  {
    Wal w = Wal::create(dir.wal(), true, waltest::faulty_opener(plan));
    // A new log's header is synced with the file's creation; an existing log is not.
    EXPECT_EQ(plan->syncs, 1);
    w.append(put("a"), false);  // bulk mode or sync turned off
    EXPECT_EQ(plan->syncs, 1);
    // Every append is handed to the file at once, synced or not.
    EXPECT_EQ(read_file(dir.wal()).size(), w.length());
    w.append(put("b"), true);
    EXPECT_EQ(plan->syncs, 2);
    w.sync_level = 2;  // SET WAL_SYNC os changes nothing
    w.append(put("c"), true);
    EXPECT_EQ(plan->syncs, 3);
    w.append_batch(std::vector<WalEntry>{put("d"), put("e")});
    EXPECT_EQ(plan->syncs, 3);
    w.sync();
    EXPECT_EQ(plan->syncs, 4);
  }
  EXPECT_EQ(plan->syncs, 4);
  Wal again = Wal::create(dir.wal(), true, waltest::faulty_opener(plan));
  EXPECT_EQ(plan->syncs, 4);
}

TEST(Wal, BatchesLargerThanTheBufferAreWrittenWhole) {
  ScratchDir dir;
  std::vector<WalEntry> batch;
  std::string expected = kBinaryHeader;
  for (int i = 0; i < 400; ++i) {
    batch.push_back(put("doc/" + std::to_string(i), std::string(50, 'x')));
    expected += wal_frame(batch.back().encode(true));
  }
  batch.push_back(put("big", std::string(3 * Wal::kBufferSize, 'y')));
  expected += wal_frame(batch.back().encode(true));
  {
    Wal w = Wal::create(dir.wal(), true);
    w.append_batch(batch);
    EXPECT_EQ(w.length(), expected.size());
  }
  EXPECT_EQ(read_file(dir.wal()), expected);
}

TEST(Wal, RefusesUnloggableEntriesBeforeWritingAnything) {
  ScratchDir dir;
  Wal w = Wal::create(dir.wal(), true);
  w.append(put("a"), true);
  std::string before = logged(dir.wal(), w.length());

  float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  for (float f : bad) {
    try {
      w.append(WalEntry{WalEntry::PutVector{"a", "v", {1.0f, f}}}, true);
      FAIL() << "a non-finite component was logged";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidInput);
    }
  }
  // Above the reader's frame bound: refused instead of stopping every later replay.
  try {
    w.append(put("big", std::string(kWalMaxPayload, 'x')), true);
    FAIL() << "an oversized entry was logged";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::InvalidInput);
  }
  // A batch is checked whole first.
  EXPECT_THROW(w.append_batch(
                   std::vector<WalEntry>{put("b"), WalEntry{WalEntry::PutVector{"a", "v", {NAN}}}}),
               IoError);
  EXPECT_EQ(logged(dir.wal(), w.length()), before);
  w.append(put("c"), true);  // still usable
  EXPECT_EQ(logged(dir.wal(), w.length()), before + wal_frame(put("c").encode(true)));
}

TEST(Wal, RemovesBuiltFromSlugsAreTheFramesOfRemoveEntries) {
  const std::vector<std::string> slugs = {"board/a", "", "board/\xc3\xa9t\xc3\xa9",
                                          "board/" + std::string(70000, 'k'), "board/\"q\""};
  for (bool binary : {true, false}) {
    ScratchDir by_entries;
    ScratchDir by_slugs;
    std::vector<WalEntry> entries;
    for (const std::string& slug : slugs) entries.push_back(WalEntry{WalEntry::Remove{slug}});
    Wal a = Wal::create(by_entries.wal(), binary);
    Wal b = Wal::create(by_slugs.wal(), binary);
    // A frame held back by a batch goes out first, as with append_batch.
    for (Wal* w : {&a, &b}) {
      w->hold_flush = true;
      w->append(put("held"), false);
    }
    a.append_batch(entries);
    b.append_removes(slugs);
    ASSERT_EQ(a.length(), b.length()) << binary;
    EXPECT_EQ(logged(by_slugs.wal(), b.length()), logged(by_entries.wal(), a.length())) << binary;

    // Too long a slug is refused before any frame of the batch is written, in the same words.
    const std::vector<std::string> oversized = {"board/b", std::string(kWalMaxPayload, 's')};
    std::string expected;
    try {
      a.append_batch(std::vector<WalEntry>{WalEntry{WalEntry::Remove{oversized[0]}},
                                           WalEntry{WalEntry::Remove{oversized[1]}}});
    } catch (const IoError& e) {
      expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    const uint64_t before = b.length();
    try {
      b.append_removes(oversized);
      FAIL() << "an oversized removal was logged";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_EQ(b.length(), before);
  }
}

TEST(Wal, PutsBuiltFromTextsAreTheFramesOfPutAndClockEntries) {
  // Texts that fill the buffer nearly, exactly and past it, so that frames are built in the
  // buffer, behind a flush, and written on their own.
  const std::vector<std::string> texts = {
      "{}", std::string(Wal::kBufferSize - 40, 'a'), std::string(Wal::kBufferSize, 'b'),
      std::string(Wal::kHeldBufferSize - 30, 'c'), std::string(Wal::kHeldBufferSize + 5, 'd'),
      "{\"x\":1}"};
  for (bool hold : {false, true}) {
    ScratchDir by_entries;
    ScratchDir by_texts;
    auto plan_a = std::make_shared<FaultPlan>();
    auto plan_b = std::make_shared<FaultPlan>();
    Wal a = Wal::create(by_entries.wal(), true, waltest::faulty_opener(plan_a));
    Wal b = Wal::create(by_texts.wal(), true, waltest::faulty_opener(plan_b));
    a.hold_flush = hold;
    b.hold_flush = hold;
    std::optional<int64_t> logged_clock;
    for (size_t round = 0; round < 3; ++round) {
      for (size_t i = 0; i < texts.size(); ++i) {
        // The clock moves every other put; every fifth put syncs.
        const int64_t clock = 1000 + static_cast<int64_t>((round * texts.size() + i) / 2);
        const bool sync = (round * texts.size() + i) % 5 == 4;
        const std::string slug = "t/" + std::to_string(i);
        if (clock != logged_clock) a.append(WalEntry{WalEntry::Clock{clock}}, false);
        logged_clock = clock;
        a.append(put(slug, texts[i]), sync);
        b.append_put(slug, texts[i], sync, clock);
        ASSERT_EQ(b.end(), a.end()) << hold << " " << round << " " << i;
        // Held, a Clock frame of its own may go out in a write before the put's.
        if (!hold) {
          ASSERT_EQ(b.length(), a.length()) << round << " " << i;
        }
      }
    }
    EXPECT_EQ(b.logged_clock, logged_clock);
    EXPECT_EQ(plan_b->syncs, plan_a->syncs);
    a.flush_held();
    b.flush_held();
    EXPECT_EQ(logged(by_texts.wal(), b.length()), logged(by_entries.wal(), a.length())) << hold;
  }
}

TEST(Wal, FailedWriteIsFatalAndLeavesNoTornFrame) {
  ScratchDir dir;
  auto plan = std::make_shared<FaultPlan>();
  Wal w = Wal::create(dir.wal(), true, waltest::faulty_opener(plan));
  w.append(put("a"), true);
  std::string good = read_file(dir.wal());

  plan->fail_write_after = 5;  // part of the frame reaches the file
  try {
    w.append(put("b"), true);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "quorvel: WAL write failed — disk error: Input/output error (os error 5)");
  }
  EXPECT_EQ(read_file(dir.wal()), good);

  plan->fail_write_after = -1;
  plan->sync_failures = 1;
  try {
    w.append(put("c"), true);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "quorvel: WAL fsync failed — disk error: Input/output error (os error 5)");
  }
  // Not durable, so not acknowledged: the frame is taken back out.
  EXPECT_EQ(read_file(dir.wal()), good);

  plan->sync_failures = 1;
  try {
    expect_wal_fsync(w);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "quorvel: WAL fsync failed: Input/output error (os error 5)");
  }
  w.append(put("d"), true);
  EXPECT_EQ(read_file(dir.wal()), good + wal_frame(put("d").encode(true)));

  // When even the cut cannot be made durable, the writer stops taking writes.
  plan->sync_failures = 2;
  EXPECT_THROW(w.append(put("e"), true), FatalError);
  EXPECT_THROW(w.append(put("f"), true), IoError);
}

TEST(Wal, FailedBatchIsCutBackAndReported) {
  ScratchDir dir;
  auto plan = std::make_shared<FaultPlan>();
  Wal w = Wal::create(dir.wal(), false, waltest::faulty_opener(plan));
  std::string good = read_file(dir.wal());
  plan->fail_write_after = 20;
  EXPECT_THROW(w.append_batch(std::vector<WalEntry>{put("a"), put("b")}), IoError);
  EXPECT_EQ(read_file(dir.wal()), good);
}

TEST(Wal, WriterThatCannotUndoAFailureRefusesLaterWrites) {
  ScratchDir dir;
  auto plan = std::make_shared<FaultPlan>();
  Wal w = Wal::create(dir.wal(), true, waltest::faulty_opener(plan));
  plan->fail_write_after = 3;
  plan->fail_truncate = true;
  EXPECT_THROW(w.append(put("a"), true), FatalError);
  std::string torn = read_file(dir.wal());
  EXPECT_EQ(torn.size(), 8u + 3u);

  plan->fail_write_after = -1;
  plan->fail_truncate = false;
  int writes = plan->writes;
  for (int i = 0; i < 2; ++i) {
    try {
      w.append(put("b"), true);
      FAIL() << "a write was accepted behind a torn frame";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::Other);
    }
  }
  EXPECT_THROW(w.append_batch(std::vector<WalEntry>{put("c")}), IoError);
  EXPECT_THROW(w.sync(), IoError);
  EXPECT_EQ(plan->writes, writes);
  EXPECT_EQ(read_file(dir.wal()), torn);
}

std::string frame_of(const WalEntry& e) { return wal_frame(e.encode(true)); }

WalEntry doc(size_t i) { return put("doc/" + std::to_string(i), std::string(1000, 'x')); }

TEST(Wal, HeldFramesAreWrittenAWholeBufferAtATime) {
  ScratchDir dir;
  auto plan = std::make_shared<FaultPlan>();
  Wal w = Wal::create(dir.wal(), true, waltest::faulty_opener(plan));
  const int writes = plan->writes;
  const int syncs = plan->syncs;
  w.hold_flush = true;
  std::string held;
  size_t i = 0;
  while (held.size() + frame_of(doc(i)).size() <= Wal::kHeldBufferSize) {
    w.append(doc(i), false);
    held += frame_of(doc(i++));
  }
  EXPECT_EQ(plan->writes, writes);
  EXPECT_EQ(read_file(dir.wal()), kBinaryHeader);
  EXPECT_EQ(w.length(), kBinaryHeader.size());

  // The frame that would overflow the buffer sends out everything before it in one write.
  w.append(doc(i), false);
  EXPECT_EQ(plan->writes, writes + 1);
  std::string expected = kBinaryHeader + held;
  EXPECT_EQ(read_file(dir.wal()), expected);
  expected += frame_of(doc(i));

  // A frame beyond the buffer's reach goes out on its own, behind what was held.
  WalEntry big = put("big", std::string(Wal::kHeldBufferSize, 'y'));
  w.append(big, false);
  EXPECT_EQ(plan->writes, writes + 3);
  expected += frame_of(big);
  EXPECT_EQ(read_file(dir.wal()), expected);

  // An append that syncs takes what is held with it; so do flush_held and ending the hold.
  w.append(put("a"), false);
  w.append(put("b"), true);
  expected += frame_of(put("a")) + frame_of(put("b"));
  EXPECT_EQ(read_file(dir.wal()), expected);
  EXPECT_EQ(plan->syncs, syncs + 1);
  w.append(put("c"), false);
  EXPECT_EQ(read_file(dir.wal()), expected);
  w.flush_held();
  expected += frame_of(put("c"));
  EXPECT_EQ(read_file(dir.wal()), expected);
  w.append(put("d"), false);
  w.hold_flush = false;
  w.append(put("e"), false);
  expected += frame_of(put("d")) + frame_of(put("e"));
  EXPECT_EQ(read_file(dir.wal()), expected);
  EXPECT_EQ(w.length(), expected.size());
  EXPECT_EQ(plan->syncs, syncs + 1);
}

TEST(Wal, FailedWriteOfHeldFramesIsFatalAndCutBackToTheFirstUnwrittenFrame) {
  ScratchDir dir;
  auto plan = std::make_shared<FaultPlan>();
  Wal w = Wal::create(dir.wal(), true, waltest::faulty_opener(plan));
  w.hold_flush = true;
  const int writes = plan->writes;
  size_t i = 0;
  while (plan->writes == writes) w.append(doc(i++), false);
  std::string good = read_file(dir.wal());
  ASSERT_GT(good.size(), kBinaryHeader.size());

  plan->fail_write_after = 100;  // part of the next buffer reaches the file
  try {
    for (;;) w.append(doc(i++), false);
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "quorvel: WAL write failed — disk error: Input/output error (os error 5)");
  }
  EXPECT_EQ(read_file(dir.wal()), good);
  EXPECT_EQ(w.length(), good.size());

  // The held frames went with the failure; the writer goes on from the cut.
  plan->fail_write_after = -1;
  w.append(put("after"), true);
  good += frame_of(put("after"));
  EXPECT_EQ(read_file(dir.wal()), good);

  // Writing out the held frames fails the same way, from flush_held and from sync.
  w.append(put("x"), false);
  plan->fail_write_after = 3;
  EXPECT_THROW(w.flush_held(), FatalError);
  EXPECT_EQ(read_file(dir.wal()), good);
  plan->fail_write_after = -1;
  w.append(put("y"), false);
  plan->fail_write_after = 3;
  EXPECT_THROW(w.sync(), IoError);
  EXPECT_EQ(read_file(dir.wal()), good);

  // When the cut cannot be made, nothing more is taken.
  plan->fail_write_after = -1;
  w.append(put("z"), false);
  plan->fail_write_after = 3;
  plan->fail_truncate = true;
  EXPECT_THROW(w.flush_held(), FatalError);
  plan->fail_write_after = -1;
  EXPECT_THROW(w.append(put("w"), false), IoError);
  EXPECT_EQ(read_file(dir.wal()).size(), good.size() + 3);
}

TEST(Wal, DroppingOrReplacingAWriterWritesWhatItHolds) {
  ScratchDir dir;
  ScratchDir other;
  {
    Wal w = Wal::create(dir.wal(), true);
    w.hold_flush = true;
    w.append(put("a"), false);
    EXPECT_EQ(read_file(dir.wal()), kBinaryHeader);
  }
  EXPECT_EQ(read_file(dir.wal()), kBinaryHeader + frame_of(put("a")));

  // The way a checkpoint installs its new log.
  Wal w = Wal::create(dir.wal(), true);
  w.hold_flush = true;
  w.append(put("b"), false);
  w = Wal::create(other.wal(), true);
  EXPECT_EQ(read_file(dir.wal()), kBinaryHeader + frame_of(put("a")) + frame_of(put("b")));
  EXPECT_FALSE(w.hold_flush);
  w.append(put("c"), false);
  EXPECT_EQ(read_file(other.wal()), kBinaryHeader + frame_of(put("c")));
}

TEST(Wal, SyncedAppendsLayZerosAheadWhichADroppedWriterCutsOff) {
  ScratchDir dir;
  std::string frames = kBinaryHeader;
  {
    Wal w = Wal::create(dir.wal(), true);
    // A write that is not synced lays nothing ahead: a batch would write its bytes twice.
    w.append(put("a"), false);
    frames += wal_frame(put("a").encode(true));
    EXPECT_EQ(read_file(dir.wal()), frames);
    w.append(put("b"), true);
    frames += wal_frame(put("b").encode(true));
    EXPECT_GE(read_file(dir.wal()).size(), frames.size() + 65536);
    EXPECT_EQ(logged(dir.wal(), frames.size()), frames);
    // The next frames land after the last one, over the zeros, which stay behind them.
    w.append(put("c"), true);
    frames += wal_frame(put("c").encode(true));
    EXPECT_EQ(w.length(), frames.size());
    EXPECT_EQ(logged(dir.wal(), frames.size()), frames);
    // A COMMIT of a few hundred kilobytes after them is written over the zeros too, so its
    // sync commits no new file length.
    const size_t laid = read_file(dir.wal()).size();
    const std::vector<WalEntry> commit = {put("c1", std::string(150000, '1')),
                                          put("c2", std::string(150000, '2'))};
    w.append_batch(commit);
    w.sync();
    for (const WalEntry& e : commit) frames += wal_frame(e.encode(true));
    EXPECT_EQ(read_file(dir.wal()).size(), laid);
    EXPECT_EQ(logged(dir.wal(), frames.size()), frames);
    // A sync that commits a long span (a large COMMIT) lays none: the next such span would
    // outgrow them all the same. These two outgrow what was laid before them, too.
    const std::vector<WalEntry> large = {put("d", std::string(700000, 'd')),
                                         put("e", std::string(700000, 'e'))};
    w.append_batch(large);
    w.sync();
    for (const WalEntry& e : large) frames += wal_frame(e.encode(true));
    EXPECT_EQ(read_file(dir.wal()), frames);
    // A short one after it lays them again.
    w.append(put("f"), false);
    w.sync();
    frames += wal_frame(put("f").encode(true));
    EXPECT_GE(read_file(dir.wal()).size(), frames.size() + 65536);
    EXPECT_EQ(logged(dir.wal(), frames.size()), frames);
  }
  EXPECT_EQ(read_file(dir.wal()), frames);
}

TEST(Wal, CrashedWriterLeavesZerosThatReopenAppendsBefore) {
  ScratchDir dir;
  ScratchDir crashed;
  std::string frames = kBinaryHeader;
  {
    Wal w = Wal::create(dir.wal(), true);
    for (const char* slug : {"a", "b"}) {
      w.append(put(slug), true);
      frames += wal_frame(put(slug).encode(true));
    }
    // The file as a crash would leave it: the writer never ran its destructor.
    write_file(crashed.wal(), read_file(dir.wal()));
  }
  ASSERT_GT(read_file(crashed.wal()).size(), frames.size());
  // What a read-write open does: replay, cut back to what the replay kept, append.
  WalReplayContext ctx;
  WalReplayResult kept = WalReader::open(crashed.wal()).replay(ctx);
  EXPECT_FALSE(kept.corrupted);
  EXPECT_EQ(kept.valid_end, frames.size());
  truncate_wal(crashed.wal(), kept.valid_end);
  {
    Wal w = Wal::create(crashed.wal(), true);
    w.append(put("c"), true);
    frames += wal_frame(put("c").encode(true));
  }
  EXPECT_EQ(read_file(crashed.wal()), frames);
}

TEST(Wal, WriterOpenedOnAZeroTailAppendsAfterTheLastFrame) {
  // Reached only when an open did not cut the log back to its replay first; the new frames
  // must still go where a reader looks for them.
  ScratchDir dir;
  const WalEntry clock{WalEntry::Clock{int64_t{1} << 40}};  // its frame ends in zero bytes
  const std::string legacy = wal_frame(put("a").encode(false)) + wal_frame(clock.encode(false));
  const std::string binary = kBinaryHeader + frame_of(put("a")) + frame_of(clock);
  ASSERT_EQ(binary.back(), '\0');
  for (const std::string& frames : {binary, legacy}) {
    const bool is_binary = frames == binary;
    const std::string next = wal_frame(put("b").encode(is_binary));
    for (size_t zeros : {size_t{0}, size_t{3}, size_t{70000}}) {
      write_file(dir.wal(), frames + std::string(zeros, '\0'));
      {
        Wal w = Wal::create(dir.wal(), is_binary, waltest::faulty_opener(std::make_shared<FaultPlan>()));
        EXPECT_EQ(w.length(), frames.size()) << zeros;
        w.append(put("b"), false);
      }
      EXPECT_EQ(read_file(dir.wal()), frames + next) << zeros;
    }
  }
}

TEST(Wal, CutBackInsideTheReservedSpaceLeavesTheFileAsItWas) {
  ScratchDir dir;
  Wal w = Wal::create(dir.wal(), true);
  w.append(put("a"), true);
  const uint64_t start = w.end();
  const std::string before = logged(dir.wal(), start);
  const size_t reserved = read_file(dir.wal()).size();
  ASSERT_GT(reserved, start);
  // Frames within the zeros, then frames that outgrow them.
  for (size_t payload : {size_t{100}, size_t{200000}}) {
    w.append_batch(std::vector<WalEntry>{put("b", std::string(payload, 'x')), put("c")});
    ASSERT_GT(w.length(), start);
    w.cut_back(start);
    EXPECT_EQ(w.length(), start);
    EXPECT_EQ(read_file(dir.wal()).size(), reserved) << payload;
    EXPECT_EQ(logged(dir.wal(), start), before) << payload;
  }
  w.append(put("d"), true);
  EXPECT_EQ(logged(dir.wal(), w.length()), before + wal_frame(put("d").encode(true)));
}

TEST(Wal, TruncateOnlyShortensAndSyncs) {
  ScratchDir dir;
  auto plan = std::make_shared<FaultPlan>();
  write_file(dir.wal(), "0123456789");
  truncate_wal(dir.wal(), 20, waltest::faulty_opener(plan));
  EXPECT_EQ(read_file(dir.wal()), "0123456789");
  EXPECT_EQ(plan->syncs, 0);
  truncate_wal(dir.wal(), 4, waltest::faulty_opener(plan));
  EXPECT_EQ(read_file(dir.wal()), "0123");
  EXPECT_EQ(plan->syncs, 1);
}

}  // namespace
}  // namespace qv
