// Where the pool's workers may run: each parks on a CPU of its own among
// those its starter could use, so that a wake puts no two members on one
// CPU, and once woken it may run on any of them again, so that a member
// whose CPU another process takes can be moved. Linux only.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "threads/pool.hpp"

namespace {

// Every member records how many CPUs it may run on while it works.
class record_masks final : public matrix::detail::team_work {
 public:
  void prepare(std::int32_t members) override { counts.assign(static_cast<std::size_t>(members), -1); }
  void run(std::int32_t id) override {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) counts[static_cast<std::size_t>(id)] = CPU_COUNT(&set);
  }
  std::vector<int> counts;
};

// The CPU masks of the process's threads other than the calling one.
std::vector<cpu_set_t> other_threads_masks() {
  std::vector<cpu_set_t> masks;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return masks;
  const pid_t self = gettid();
  for (const dirent* entry = readdir(tasks); entry != nullptr; entry = readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid <= 0 || tid == self) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(tid, sizeof set, &set) == 0) masks.push_back(set);
  }
  closedir(tasks);
  return masks;
}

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

  // Long past the workers' watch for more work: every one is parked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<cpu_set_t> parked = other_threads_masks();
  ASSERT_EQ(static_cast<std::int32_t>(parked.size()), team) << "the process should have the pool's workers alone";
  std::set<int> homes;
  for (const cpu_set_t& mask : parked) {
    ASSERT_EQ(CPU_COUNT(&mask), 1) << "a parked worker should wait on one CPU";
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
  for (std::int32_t id = 0; id < team; ++id) {
    EXPECT_EQ(second.counts[static_cast<std::size_t>(id)], cpus) << "member " << id;
  }
}

}  // namespace
