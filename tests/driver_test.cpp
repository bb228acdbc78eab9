// Runs the built benchmark program as a user does and reads what it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "sanitizers.hpp"

namespace {

struct run_result {
  std::string out;
  int status = -1;
};

// Runs the program with TZ set to tz (or unset when tz is null).
run_result run_program(const char* tz) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TZ=", 0) != 0) env_text.emplace_back(*e);
  }
  if (tz != nullptr) env_text.push_back(std::string("TZ=") + tz);
  std::vector<char*> env;
  env.reserve(env_text.size() + 1);
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char program[] = BENCHMARK_PROGRAM;
  char* argv[] = {program, nullptr};
  pid_t pid;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  run_result result;
  if (spawned != 0) {
    close(fds[0]);
    return result;
  }
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

// Seconds since midnight of the local time of day at t in zone tz.
int local_seconds(std::time_t t, const char* tz) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  tzset();
  std::tm local{};
  localtime_r(&t, &local);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

const std::regex output_form(
    "Started at: ([0-9]{2}):([0-9]{2}):([0-9]{2})\n"
    "Trace sum is 1666\\.000000, result is completed in (0|[1-9][0-9]*) sec\n");

TEST(DriverTest, PrintsTwoLinesAndExitsZero) {
  const run_result r = run_program(nullptr);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_TRUE(std::regex_match(r.out, output_form)) << r.out;
}

// The start line is the local time of day of the zone in TZ. POSIX zone
// strings need no zone database: "UTC0" is UTC, "IST-5:30" five and a half
// hours east of it.
TEST(DriverTest, StartTimeFollowsTimeZone) {
  for (const char* tz : {"UTC0", "IST-5:30", "XST+11"}) {
    const std::time_t before = std::time(nullptr);
    const run_result r = run_program(tz);
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(r.out, match, output_form)) << r.out;
    const int printed = std::stoi(match[1]) * 3600 + std::stoi(match[2]) * 60 + std::stoi(match[3]);
    // The start line is printed between the two readings; allow for the
    // day boundary when the earliest and latest readings straddle midnight.
    const int lo = local_seconds(before, tz);
    const int hi = local_seconds(after, tz);
    const bool inside = lo <= hi ? (lo <= printed && printed <= hi) : (printed >= lo || printed <= hi);
    EXPECT_TRUE(inside) << tz << ": printed " << printed << ", window " << lo << ".." << hi;
    EXPECT_LT(std::stoi(match[1]), 24);
  }
}

}  // namespace

namespace {

// Runs the program with its address space capped at `limit` bytes; collects
// both output streams.
struct capped_result {
  std::string out, err;
  int status = -1;
};

capped_result run_capped(rlim_t limit) {
  int out[2], err[2];
  capped_result result;
  if (pipe(out) != 0) return result;
  if (pipe(err) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit cap{limit, limit};
    setrlimit(RLIMIT_AS, &cap);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    char program[] = BENCHMARK_PROGRAM;
    char* argv[] = {program, nullptr};
    execv(program, argv);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  waitpid(pid, &result.status, 0);
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<std::size_t>(got));
  while ((got = read(err[0], buffer, sizeof buffer)) > 0) result.err.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  close(err[0]);
  return result;
}

using matrix_test::address_sanitizer;

// A real heap refusal: the smallest address-space cap, in steps of 1 MiB,
// under which the program starts at all leaves far less than the 8 MB the
// matrix needs, so the program must say so and fail instead of printing.
TEST(DriverTest, RefusedMatrixFailsWithMessage) {
  if (address_sanitizer) GTEST_SKIP() << "the sanitizer's shadow memory needs an uncapped address space";
  capped_result r;
  rlim_t limit = 1 << 20;
  for (; limit <= (rlim_t{512} << 20); limit += 1 << 20) {
    r = run_capped(limit);
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) != 127) break;
  }
  ASSERT_TRUE(WIFEXITED(r.status)) << "never started, last cap " << limit;
  EXPECT_EQ(WEXITSTATUS(r.status), 1) << "cap " << limit << ", output: " << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot allocate the benchmark matrix\n");
}

}  // namespace

namespace {

// Runs the program with its standard output set up by `prepare` in the
// child; collects its standard error.
struct failed_output_result {
  std::string err;
  int status = -1;
};

failed_output_result run_with_output(void (*prepare)()) {
  failed_output_result result;
  int err[2];
  if (pipe(err) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    prepare();
    char program[] = BENCHMARK_PROGRAM;
    char* argv[] = {program, nullptr};
    execv(program, argv);
    _exit(127);
  }
  close(err[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(err[0], buffer, sizeof buffer)) > 0) result.err.append(buffer, static_cast<std::size_t>(got));
  close(err[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

void close_output() {
  close(STDOUT_FILENO);
}

void output_to_full_device() {
  const int fd = open("/dev/full", O_WRONLY);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

// Without SIGPIPE ignored the write would end the program by the signal,
// which its caller sees anyway.
void output_to_closed_pipe_ignoring_sigpipe() {
  int fds[2];
  if (pipe(fds) != 0) _exit(126);
  close(fds[0]);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  std::signal(SIGPIPE, SIG_IGN);
}

// Output that cannot be written is a failure with a message, never an
// empty success.
TEST(DriverTest, LostOutputFailsWithMessage) {
  struct lost_output {
    const char* name;
    void (*prepare)();
    int error;  // what the failed write reports
  };
  const lost_output cases[] = {
      {"closed", close_output, EBADF},
      {"/dev/full", output_to_full_device, ENOSPC},
      {"closed pipe, SIGPIPE ignored", output_to_closed_pipe_ignoring_sigpipe, EPIPE},
  };
  for (const lost_output& c : cases) {
    const failed_output_result r = run_with_output(c.prepare);
    ASSERT_TRUE(WIFEXITED(r.status)) << c.name << ": status " << r.status << ", error output: " << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << c.name;
    EXPECT_EQ(r.err, std::string("cannot write the result to standard output: ") + std::strerror(c.error) + "\n")
        << c.name;
  }
}

}  // namespace
