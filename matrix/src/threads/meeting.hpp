// The threaded inversion's meeting point: a barrier that spins a while
// before it sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "isa/table.hpp"

namespace matrix::detail {

// The threads meet three times a block, after phases whose lengths differ by
// tens of microseconds between threads. std::barrier (libstdc++ 12) puts a
// waiting thread to sleep almost at once, and on a virtual machine waking a
// halted core costs about as much again: measured on this project's KVM
// guest, 6 threads with 100 or 200 us of work between meetings took 456 us
// a round with it and 234-287 us with this barrier, which spins a while
// before it sleeps. A thread that waits longer than that, or one of more
// threads than the process has cores, sleeps as std::barrier would.
// Aligned, and so padded, to a cache line of its own: apart from what the
// threads only read, which the line's traffic would otherwise slow down.
class alignas(largest_cache_line()) meeting {
 public:
  // Before any thread arrives.
  void prepare(std::int32_t count, bool spin) {
    count_ = count;
    spin_ = spin;
  }

  void arrive_and_wait() {
    const std::uint32_t round = round_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
      // The last to arrive starts the next round; nobody can arrive for it
      // before seeing the round change, which follows the reset.
      arrived_.store(0, std::memory_order_relaxed);
      round_.store(round + 1, std::memory_order_release);
      round_.notify_all();
      return;
    }
    if (spin_) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      do {
        for (int i = 0; i < 16; ++i) {
          if (round_.load(std::memory_order_acquire) != round) return;
#if defined(__x86_64__)
          __builtin_ia32_pause();
#endif
        }
      } while (std::chrono::steady_clock::now() < until);
    }
    while (round_.load(std::memory_order_acquire) == round) round_.wait(round, std::memory_order_acquire);
  }

 private:
  std::atomic<std::int32_t> arrived_{0};
  std::atomic<std::uint32_t> round_{0};
  std::int32_t count_ = 1;
  bool spin_ = false;
};

}  // namespace matrix::detail
