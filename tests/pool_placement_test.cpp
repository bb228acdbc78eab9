// Where the pool's workers may run: each parks on a CPU of its own among
// those its starter could use, so that a wake puts no two members on one
// CPU, and once woken it may run on any of them again, so that a member
// whose CPU another process takes can be moved. Linux only.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "threads/pool.hpp"

namespace {

// Every member records its thread and how many CPUs it may run on while
// it works.
class record_masks final : public matrix::detail::team_work {
 public:
  void prepare(std::int32_t members) override {
    counts.assign(static_cast<std::size_t>(members), -1);
    threads.assign(static_cast<std::size_t>(members), 0);
  }
  void run(std::int32_t id) override {
    threads[static_cast<std::size_t>(id)] = gettid();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) counts[static_cast<std::size_t>(id)] = CPU_COUNT(&set);
  }
  std::vector<int> counts;
  std::vector<pid_t> threads;
};

TEST(PoolPlacementTest, ParkedWorkersHaveACpuEachAndRoamOnceWoken) {
  cpu_set_t process;
  CPU_ZERO(&process);
  ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
  const int cpus = CPU_COUNT(&process);
  if (cpus < 2) GTEST_SKIP() << "one CPU: nothing to place";
  const std::int32_t wanted = cpus < 8 ? cpus : 8;

  record_masks first;
  const std::int32_t team = matrix::detail::run_on_team(wanted, first);
  ASSERT_GE(team, 1) << "no worker could be started";

  // The workers park once their watch for more work (some hundreds of
  // microseconds) is over; on a loaded machine a worker may run that late.
  const auto mask_of = [](pid_t worker) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(worker, sizeof mask, &mask) != 0) CPU_ZERO(&mask);
    return mask;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (bool all_parked = false; !all_parked && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    all_parked = true;
    for (const pid_t worker : first.threads) {
      const cpu_set_t mask = mask_of(worker);
      if (CPU_COUNT(&mask) != 1) all_parked = false;
    }
  }
  std::set<int> homes;
  for (const pid_t worker : first.threads) {
    const cpu_set_t mask = mask_of(worker);
    ASSERT_EQ(CPU_COUNT(&mask), 1) << "a parked worker (thread " << worker << ") should wait on one CPU";
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &mask)) continue;
      EXPECT_TRUE(CPU_ISSET(cpu, &process)) << "CPU " << cpu << " is not one the process may use";
      homes.insert(cpu);
    }
  }
  EXPECT_EQ(static_cast<std::int32_t>(homes.size()), team) << "two parked workers share a CPU";

  // Woken from the park, each member may run on every CPU of the process.
  record_masks second;
  ASSERT_EQ(matrix::detail::run_on_team(wanted, second), team);
  EXPECT_EQ(std::set<pid_t>(second.threads.begin(), second.threads.end()),
            std::set<pid_t>(first.threads.begin(), first.threads.end()))
      << "the second team should be the parked workers";
  for (std::int32_t id = 0; id < team; ++id) {
    EXPECT_EQ(second.counts[static_cast<std::size_t>(id)], cpus) << "member " << id;
  }
}

}  // namespace
