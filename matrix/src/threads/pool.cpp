// The pool is plain static data with no destructor to run: a worker that is
// still parked, or still working for another thread, when the process
// exits never meets a torn-down pool. Nothing here asks for heap memory;
// what the system takes to start a thread (its stack, its thread-local
// storage) is the only allocation, and a refusal of it means a smaller team.
#include "threads/pool.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "invert.hpp"
#include "isa/table.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#define MATRIX_POOL_THREADS 1
#if defined(__linux__)
#include <link.h>
#endif
#else
#define MATRIX_POOL_THREADS 0
#endif

namespace matrix::detail {

namespace {

// One worker, in a cache line of its own (the team's members write to their
// leader's `remaining` only).
// A team's count of members still running, and this flag in the same word
// once the caller has been told to watch for the end (wake_caller_soon): a
// word of one value the caller sleeps on, which either change wakes.
constexpr std::int32_t caller_watching = std::int32_t{1} << 30;
constexpr std::int32_t running_mask = caller_watching - 1;

// The wakes of one call's team, shared by the caller and every member it has
// woken: each takes the next member to wake until none is left, so that the
// team's last wake comes after a few system calls rather than one a member
// from the caller alone, and a member that is woken late holds up no other
// member's wake. On the caller's frame, which outlasts every member's run.
struct wake_list {
  alignas(largest_cache_line()) std::atomic<std::int32_t> next{0};
  const std::uint16_t* team;
  std::int32_t members;
};

struct alignas(largest_cache_line()) worker {
  // Bumped to hand the worker its next work; the worker parks on it.
  std::atomic<std::uint32_t> signal{0};
  // While this worker is a team's member 0: the members still running, and
  // caller_watching.
  std::atomic<std::int32_t> remaining{0};
  // Written before `signal` is bumped, read after.
  team_work* work = nullptr;
  std::atomic<std::int32_t>* done = nullptr;
  wake_list* wakes = nullptr;
  std::int32_t id = 0;
  bool busy = false;  // under the pool's lock
#if defined(__linux__)
  // Where the worker parks (one CPU) and where it may run once woken (the
  // CPUs its starter could use): `placed` where both were had.
  cpu_set_t home, wide;
  bool placed = false;
#endif
};

struct pool {
  // A lock that parks its waiters: taken only to choose a team and to give
  // it back, never while a team works.
  std::atomic<std::uint32_t> locked{0};
  // Bumped whenever workers come back, for callers waiting for one.
  std::atomic<std::uint32_t> returned{0};
  std::int32_t started = 0;
  bool fork_ready = false;
  worker workers[max_pool_workers];
};

constinit pool the_pool{};

void lock_pool() {
  while (the_pool.locked.exchange(1, std::memory_order_acquire) != 0) {
    the_pool.locked.wait(1, std::memory_order_relaxed);
  }
}

void unlock_pool() {
  the_pool.locked.store(0, std::memory_order_release);
  the_pool.locked.notify_one();
}

#if MATRIX_POOL_THREADS

// A fork child has only the thread that forked: none of the workers, and
// perhaps a lock that another thread of the parent held. It starts afresh.
void forget_workers_in_child() {
  the_pool.locked.store(0, std::memory_order_relaxed);
  the_pool.returned.store(0, std::memory_order_relaxed);
  the_pool.started = 0;
  for (worker& w : the_pool.workers) {
    w.signal.store(0, std::memory_order_relaxed);
    w.remaining.store(0, std::memory_order_relaxed);
    w.work = nullptr;
    w.done = nullptr;
    w.busy = false;
  }
}

// How long a worker that has finished its work watches for more before it
// parks. Under this project's KVM guest (AMD EPYC Zen 5, 15 vCPUs) waking
// a parked worker takes 5 to 15 us and costs the waker a system call of
// some 3.5 us, one worker after another: with 10 workers the last started
// 34 us after the call, and a call with no work took 41 us; with the
// workers watching, 9 us. A caller that inverts again soon (a loop of
// calls, the next order of a sweep) so finds its team awake. The watch
// yields the core at every turn, since it may be the caller's, and is
// bounded, so an idle process costs nothing for long.
constexpr auto linger = std::chrono::microseconds(200);

// The signal's value once it moves from `seen` or the linger is over.
std::uint32_t watch_signal(const worker& w, std::uint32_t seen) {
  const auto until = std::chrono::steady_clock::now() + linger;
  do {
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t now = w.signal.load(std::memory_order_acquire);
      if (now != seen) return now;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    // The worker's core may be its caller's, whose thread now has its own
    // work to go on with.
    sched_yield();
  } while (std::chrono::steady_clock::now() < until);
  return w.signal.load(std::memory_order_acquire);
}

void wake(worker& w) {
  w.signal.fetch_add(1, std::memory_order_release);
  w.signal.notify_one();
}

// Wakes members of the list until none is left to wake.
void pass_on_wakes(wake_list& list) {
  for (std::int32_t i = list.next.fetch_add(1, std::memory_order_relaxed); i < list.members;
       i = list.next.fetch_add(1, std::memory_order_relaxed)) {
    wake(the_pool.workers[list.team[i]]);
  }
}

// A parked worker waits on a CPU of its own, the index-th of those its
// starter could use, so that its wake puts it there: left to the
// scheduler, a team as large as the set, woken while every CPU of the set
// was busy (the members already woken, the caller still waking), had a
// member queued behind another on one CPU for a time slice, 2 to 6 ms,
// the whole of a call at n = 512 on 8 CPUs, even once the caller slept and
// its CPU went idle. Once woken it may run anywhere in the set again: held
// to one CPU that another process shares, a member took half of it and
// the team waited at every step for the task it had (8 threads at
// n = 2000 beside one busy process on one of their 8 CPUs: 1.56 times the
// quiet time, against 1.05 free). Both are a system call, paid only by a
// worker that parks, which then waits some tens of microseconds to run.
void park_at_home(const worker& w) {
#if defined(__linux__)
  if (w.placed) static_cast<void>(sched_setaffinity(0, sizeof w.home, &w.home));
#else
  static_cast<void>(w);
#endif
}

void roam(const worker& w) {
#if defined(__linux__)
  if (w.placed) static_cast<void>(sched_setaffinity(0, sizeof w.wide, &w.wide));
#else
  static_cast<void>(w);
#endif
}

void* work_forever(void* arg) {
  worker& w = *static_cast<worker*>(arg);
  std::uint32_t seen = 0;
  for (;;) {
    std::uint32_t now = watch_signal(w, seen);
    const bool parked = now == seen;
    if (parked) park_at_home(w);
    while (now == seen) {
      w.signal.wait(seen, std::memory_order_acquire);
      now = w.signal.load(std::memory_order_acquire);
    }
    seen = now;
    pass_on_wakes(*w.wakes);
    if (parked) roam(w);
    w.work->run(w.id);
    // The pool's own memory, so the notice is safe after the caller has
    // gone on.
    std::atomic<std::int32_t>& done = *w.done;
    if ((done.fetch_sub(1, std::memory_order_acq_rel) & running_mask) == 1) done.notify_all();
  }
  return nullptr;
}

// glibc takes a thread's static thread-local storage out of the stack size
// it is given: every loaded module's, the application's and a sanitizer
// runtime's (ThreadSanitizer's is most of a MiB) included. So the worker's
// stack is its own need plus all of that.
std::size_t stack_bytes() {
  std::size_t bytes = worker_stack_bytes;
#if defined(__linux__)
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* total) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          if (header.p_type == PT_TLS) *static_cast<std::size_t*>(total) += header.p_memsz + header.p_align;
        }
        return 0;
      },
      &bytes);
#endif
  constexpr std::size_t page = std::size_t{64} * 1024;  // the largest page size in use
  return (bytes + page - 1) / page * page;
}

// Starts worker `index`, under the pool's lock. The worker gets a stack of
// the size it needs and blocks every signal, so that the application's
// handlers keep running on its own threads.
bool start_worker(std::int32_t index) {
  worker& w = the_pool.workers[index];
  w.signal.store(0, std::memory_order_relaxed);
#if defined(__linux__)
  // The index-th CPU of the starter's set (park_at_home).
  w.placed = false;
  CPU_ZERO(&w.wide);
  if (sched_getaffinity(0, sizeof w.wide, &w.wide) == 0 && CPU_COUNT(&w.wide) > 1) {
    int skip = index % CPU_COUNT(&w.wide);
    for (int cpu = 0; cpu < CPU_SETSIZE && !w.placed; ++cpu) {
      if (!CPU_ISSET(cpu, &w.wide) || skip-- > 0) continue;
      CPU_ZERO(&w.home);
      CPU_SET(cpu, &w.home);
      w.placed = true;
    }
  }
#endif
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes()) == 0 &&
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  if (ok) {
    sigset_t all, old;
    sigfillset(&all);
    ok = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
    if (ok) {
      pthread_t thread;
      ok = pthread_create(&thread, &attr, work_forever, &w) == 0;
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  }
  pthread_attr_destroy(&attr);
  return ok;
}

bool register_for_fork() {
  if (!the_pool.fork_ready) the_pool.fork_ready = pthread_atfork(nullptr, nullptr, forget_workers_in_child) == 0;
  return the_pool.fork_ready;
}

#else

bool start_worker(std::int32_t) {
  return false;
}

bool register_for_fork() {
  return false;
}

#endif

// Takes up to `wanted` idle workers into `team` (indices into the pool),
// starting new ones as needed and allowed; returns how many, 0 only where
// none exists or can be started. Waits while every worker is taken.
std::int32_t take_team(std::int32_t wanted, std::int32_t cap, std::uint16_t* team) {
  lock_pool();
  for (;;) {
    if (!register_for_fork()) break;
    std::int32_t idle = 0;
    for (std::int32_t i = 0; i < the_pool.started && idle < wanted; ++i) {
      if (!the_pool.workers[i].busy) team[idle++] = static_cast<std::uint16_t>(i);
    }
    while (idle < wanted && the_pool.started < cap && start_worker(the_pool.started)) {
      team[idle++] = static_cast<std::uint16_t>(the_pool.started++);
    }
    if (idle > 0) {
      for (std::int32_t i = 0; i < idle; ++i) the_pool.workers[team[i]].busy = true;
      unlock_pool();
      return idle;
    }
    if (the_pool.started == 0) break;
    const std::uint32_t seen = the_pool.returned.load(std::memory_order_acquire);
    unlock_pool();
    the_pool.returned.wait(seen, std::memory_order_acquire);
    lock_pool();
  }
  unlock_pool();
  return 0;
}

void give_back(const std::uint16_t* team, std::int32_t members) {
  lock_pool();
  for (std::int32_t i = 0; i < members; ++i) the_pool.workers[team[i]].busy = false;
  unlock_pool();
  the_pool.returned.fetch_add(1, std::memory_order_release);
  the_pool.returned.notify_all();
}

// How long a caller told to watch (wake_caller_soon) watches before it
// sleeps again: the last steps of a call of some hundreds of microseconds
// and more.
constexpr auto caller_watch = std::chrono::microseconds(300);

// Returns once no member of the team is running.
void wait_for_team(std::atomic<std::int32_t>& remaining) {
  bool watched = false;
  for (std::int32_t left = remaining.load(std::memory_order_acquire); (left & running_mask) != 0;
       left = remaining.load(std::memory_order_acquire)) {
    if ((left & caller_watching) != 0 && !watched) {
      watched = true;
      const auto until = std::chrono::steady_clock::now() + caller_watch;
      do {
        for (int i = 0; i < 64; ++i) {
          if ((remaining.load(std::memory_order_acquire) & running_mask) == 0) return;
#if defined(__x86_64__)
          __builtin_ia32_pause();
#endif
        }
#if MATRIX_POOL_THREADS
        // The caller's core may be a member's.
        sched_yield();
#endif
      } while (std::chrono::steady_clock::now() < until);
      continue;
    }
    remaining.wait(left, std::memory_order_acquire);
  }
}

}  // namespace

void team_work::wake_caller_soon() const noexcept {
  if (caller_word == nullptr) return;
  caller_word->fetch_or(caller_watching, std::memory_order_release);
  caller_word->notify_all();
}

std::int32_t run_on_team(std::int32_t wanted, team_work& work, bool caller_joins) noexcept {
  // No more runnable workers than CPUs: the callers wait while they work,
  // or one that joins its team counts as one of them.
  std::int32_t cap = usable_hardware_threads();
  if (cap > max_pool_workers) cap = max_pool_workers;
  if (wanted > cap) wanted = cap;
  if (caller_joins) --wanted;
  if (wanted < 1) return 0;
  std::uint16_t team[max_pool_workers];
  const std::int32_t members = take_team(wanted, cap, team);
  if (members == 0) return 0;
  work.prepare(caller_joins ? members + 1 : members);
  worker& leader = the_pool.workers[team[0]];
  leader.remaining.store(members, std::memory_order_relaxed);
  // A caller that joins its team is awake at the end already.
  work.caller_word = caller_joins ? nullptr : &leader.remaining;
  // Every member's fields are written before the first wake: a member may
  // wake any other.
  wake_list wakes{{0}, team, members};
  for (std::int32_t id = 0; id < members; ++id) {
    worker& w = the_pool.workers[team[id]];
    w.work = &work;
    w.done = &leader.remaining;
    w.wakes = &wakes;
    w.id = id;
  }
  pass_on_wakes(wakes);
  if (caller_joins) work.run(members);
  wait_for_team(leader.remaining);
  give_back(team, members);
  return caller_joins ? members + 1 : members;
}

}  // namespace matrix::detail
