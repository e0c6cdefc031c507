// Work on a batch's items that reads nothing shared (a scan of each document's text), done
// on the data-parallel pool's threads a few chunks ahead of the thread that applies the
// batch in order. The applying thread (the taker) asks for each item's results in turn and
// never waits for them: an item whose results are not there yet, in a chunk no pool thread
// has begun or one its thread has not reached that far in, it does itself (the caller's own
// road), so a busy or preempted pool never holds the batch back. Used by put_many's loop.
// A test-only mode makes it wait instead, so that the pool's results are taken on any machine.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace qv {

class ChunksAhead {
 public:
  // Fills the results of items [begin, end), all of one chunk, into the storage of `slot`
  // (in [0, depth)), item i at position i % chunk of it. Pool threads only: chunk k uses slot
  // k % depth, and a slot is given to a later chunk only once no thread writes it and the
  // taker has moved past the chunk that held it. What it throws leaves the rest of the chunk
  // without results.
  using Fill = std::function<void(size_t begin, size_t end, size_t slot)>;

  // Pool threads start on the chunks ahead at once. With `wait_for_pool` (tests only) the
  // taker waits for every chunk handed to a pool thread rather than doing its items itself:
  // on one core, where the pool's threads only run while the taker waits, the pool's
  // results would otherwise never be taken.
  ChunksAhead(size_t items, size_t chunk, size_t depth, Fill fill, bool wait_for_pool = false);
  // Stops what has not begun and waits for the fills that have: the items and the slots'
  // storage may go after it.
  ~ChunksAhead();
  ChunksAhead(const ChunksAhead&) = delete;
  ChunksAhead& operator=(const ChunksAhead&) = delete;

  size_t chunk() const { return chunk_; }
  size_t depth() const { return depth_; }

  // Whether item i's results are in its slot, to be read until an item of a later chunk is
  // asked for; false when the taker must do the item's work itself. Items are asked for in
  // order, from the taker's thread alone.
  bool ready(size_t i);

 private:
  struct Shared;
  static constexpr size_t kNone = static_cast<size_t>(-1);
  void launch(size_t k);
  void begin_chunk(size_t k);

  size_t items_;
  size_t chunk_;
  size_t depth_;
  size_t chunks_;
  bool wait_for_pool_;
  std::shared_ptr<Shared> shared_;
  // The taker's alone: by slot, the latest chunk handed to a pool thread with it (kNone
  // before any); the chunk it is in, whether that chunk is its own, and how many items of
  // the batch are known to have their results there.
  std::vector<size_t> last_launched_;
  size_t current_ = kNone;
  bool current_own_ = true;
  size_t known_ = 0;
};

}  // namespace qv
