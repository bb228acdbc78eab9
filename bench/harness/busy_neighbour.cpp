#include "busy_neighbour.hpp"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>

namespace harness {
namespace {

// Exit statuses of a child that could not become the neighbour.
constexpr int no_death_signal = 101;
constexpr int orphaned = 102;
constexpr int not_pinned = 103;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int last_usable_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return -1;
}

// The child's whole life. It runs in a copy of a process that may have
// threads (OpenBLAS starts its pool as it loads), so it calls nothing but
// system calls: no allocation, no lock.
[[noreturn]] void be_the_neighbour(int cpu, pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(no_death_signal);
  // The parent may have died before the signal was armed.
  if (getppid() != parent) _exit(orphaned);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(not_pinned);
  raise(SIGSTOP);
  // Independent multiply-add chains that settle near 1, never overflow and
  // never go subnormal; DoNotOptimize (an empty asm statement) keeps the
  // loop's work from being optimised away.
  double a = 1.5, b = 0.5, c = 2.0, d = 0.25;
  for (;;) {
    for (int i = 0; i < 4096; ++i) {
      a = a * 0.9999999 + 1e-7;
      b = b * 0.9999999 + 1e-7;
      c = c * 0.9999999 + 1e-7;
      d = d * 0.9999999 + 1e-7;
    }
    benchmark::DoNotOptimize(a + b + c + d);
  }
}

const char* child_failure(int status) {
  switch (status) {
    case no_death_signal:
      return "could not arm its parent-death signal";
    case orphaned:
      return "found its parent gone";
    case not_pinned:
      return "could not be pinned to its CPU";
    default:
      return "exited";
  }
}

}  // namespace

busy_neighbour::busy_neighbour() : cpu_(last_usable_cpu()) {
  if (cpu_ < 0) {
    error_ = "no CPU in this process's affinity mask";
    return;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  if (pid_ == 0) be_the_neighbour(cpu_, parent);
  int status = 0;
  while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (!WIFSTOPPED(status)) {
    stopped_ = true;
    error_ = std::string("the busy neighbour ") +
             (WIFEXITED(status) ? child_failure(WEXITSTATUS(status)) : "died as it started");
  }
}

busy_neighbour::~busy_neighbour() {
  stop();
}

void busy_neighbour::wait_for(int option) {
  int status = 0;
  pid_t got = 0;
  do {
    got = waitpid(pid_, &status, option);
  } while (got < 0 && errno == EINTR);
  if (got == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
    stopped_ = true;
    // How it died says who ended it (a signal from outside, the parent-death
    // signal, an exit of its own).
    error_ = "the busy neighbour died while the harness ran (" +
             (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                  : "exit status " + std::to_string(WEXITSTATUS(status))) +
             ")";
  }
}

void busy_neighbour::resume() {
  if (depth_++ > 0 || !started() || stopped_) return;
  kill(pid_, SIGCONT);
  wait_for(WCONTINUED);
  resumed_at_ = now_s();
  ++spells_;
}

void busy_neighbour::pause() {
  if (depth_ == 0 || --depth_ > 0 || !started() || stopped_) return;
  running_s_ += now_s() - resumed_at_;
  kill(pid_, SIGSTOP);
  wait_for(WUNTRACED);
}

double busy_neighbour::running_s() const {
  return depth_ > 0 && !stopped_ ? running_s_ + (now_s() - resumed_at_) : running_s_;
}

double busy_neighbour::cpu_s() const {
  if (stopped_ || pid_ <= 0) return cpu_at_stop_;
  clockid_t clock{};
  timespec t{};
  if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + (static_cast<double>(t.tv_nsec) * 1e-9);
}

void busy_neighbour::stop() {
  if (pid_ <= 0 || stopped_) return;
  if (depth_ > 0) running_s_ += now_s() - resumed_at_;
  depth_ = 0;
  cpu_at_stop_ = cpu_s();
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  stopped_ = true;
}

}  // namespace harness
