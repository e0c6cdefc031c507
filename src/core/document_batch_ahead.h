// Work on a batch's items that reads nothing shared (a scan of each document's text), done
// on the data-parallel pool's threads a few chunks ahead of the thread that applies the
// batch in order. The applying thread takes each chunk's results in turn. It never waits
// long for them: a chunk no pool thread has begun, or one its thread has not finished in
// about the time the chunk takes, it does without them (the caller's own road), so a busy
// or preempted pool never holds the batch back. Used by put_many's loop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace qv {

class ChunksAhead {
 public:
  // Fills the results of items [begin, end) into the storage of `slot` (in [0, depth)). Pool
  // threads only: chunk k uses slot k % depth, and a slot is given to a later chunk only once
  // no thread writes it and the applying thread has moved past the chunk that held it. What
  // it throws leaves the chunk without results.
  using Fill = std::function<void(size_t begin, size_t end, size_t slot)>;

  // Pool threads start on the chunks ahead at once.
  ChunksAhead(size_t items, size_t chunk, size_t depth, Fill fill);
  // Stops what has not begun and waits for what has: the items and the slots' storage may
  // go after it.
  ~ChunksAhead();
  ChunksAhead(const ChunksAhead&) = delete;
  ChunksAhead& operator=(const ChunksAhead&) = delete;

  size_t chunk() const { return chunk_; }
  size_t depth() const { return depth_; }

  // Whether chunk k's results are in its slot, to be read until the next take: waits a little
  // for a chunk a pool thread is filling. False when the caller must do the chunk's work
  // itself. Chunks are taken in order, each once; taking chunk k gives chunk k-1's slot on.
  bool take(size_t k);

 private:
  struct Shared;
  void launch(size_t k);

  static constexpr size_t kNone = static_cast<size_t>(-1);

  size_t items_;
  size_t chunk_;
  size_t depth_;
  size_t chunks_;
  std::shared_ptr<Shared> shared_;
  // By slot: the latest chunk handed to a pool thread with it (kNone before any). The taker's
  // alone.
  std::vector<size_t> last_launched_;
};

}  // namespace qv
