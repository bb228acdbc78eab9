// The worker threads of the threaded inversion: started on first use,
// parked between calls, reused by later ones, never torn down.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace matrix::detail {

// Each worker's own stack (beyond the static thread-local storage, which
// the system takes from it), whatever the process's default (which may be as
// small as 128 KiB): a team member of the threaded inversion keeps its
// scratch (256 KiB) and one of them the blocks' factors (130 KiB), a
// block's deferred rows (32 KiB) and the team's work counters on it.
// Measured before the deferred rows were added (AVX2 path, orders 300 to
// 2000, 3 threads): it ran on 408 KiB and faulted on 400 KiB; with them
// some 440 KiB, under half of this. Only the pages a worker touches are
// ever resident.
inline constexpr std::size_t worker_stack_bytes = std::size_t{1024} * 1024;

// At most this many workers exist, however many CPUs the process may use.
inline constexpr std::int32_t max_pool_workers = 256;

// Work for a team of workers: prepare(members) runs once on the calling
// thread before any member starts, then run(id) once on each member, ids
// 0 to members - 1, each on its own worker.
class team_work {
 public:
  virtual void prepare(std::int32_t members) = 0;
  virtual void run(std::int32_t id) = 0;

  // The word a sleeping caller waits on, set by run_on_team for the call.
  std::atomic<std::int32_t>* caller_word = nullptr;

 protected:
  // Wakes a caller that sleeps while its team works, to watch for the end
  // instead: a member calls it once the call's last short steps are under
  // way, so that the caller's own wake (30 to 110 us for a thread parked on
  // an idle vCPU of a KVM guest) runs beside them rather than after them.
  // Any member may call it, at most once a call, while it is still running.
  void wake_caller_soon() const noexcept;

  team_work() = default;
  team_work(const team_work&) = default;
  team_work& operator=(const team_work&) = default;
  ~team_work() = default;
};

// Runs `work` on a team of up to `wanted` workers and returns once every
// member is done; returns the team's size. Members are idle workers, and
// new ones are started while fewer than `wanted` are idle and fewer exist
// than the CPUs this process may run on; when every worker is taken by
// other callers' teams it waits, parked, for one to come back. Returns 0,
// having run nothing, where no worker exists or can be started (the system
// refused the thread, or the handler that lets a fork child start afresh
// could not be registered): the caller then does the work itself. Never
// throws.
//
// With `caller_joins` the calling thread is a member too, the last id, and
// `wanted` counts it: it takes up to wanted - 1 workers and runs its own
// share as soon as it has woken them, rather than sleeping while they wake
// (tens of microseconds for a worker parked on an idle CPU of a KVM guest).
// Still 0, having run nothing, where no worker can be had.
std::int32_t run_on_team(std::int32_t wanted, team_work& work, bool caller_joins = false) noexcept;

}  // namespace matrix::detail
