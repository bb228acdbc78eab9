// The threaded inversion when the system holds back: a small default thread
// stack, and each heap request and each thread request of the first call
// refused in turn. Every case runs in a child process, whose pool starts
// afresh: the same bits and pivots, no exception, no crash.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "matrix/matrix.hpp"

// glibc's exported allocator entry points are reserved names by nature.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Requests are counted only while `counting`; the one numbered `refuse`
// (from 0) fails. Kinds: heap blocks, and threads.
struct refusals {
  std::atomic<bool> counting{false};
  std::atomic<int> heap{0}, threads{0};
  int refuse_heap = -1, refuse_thread = -1;
};
refusals requests;

// A refusal sets errno as the C heap's own does (glibc's thread start
// asserts it).
bool refuse_heap_request() {
  if (!requests.counting.load() || requests.heap.fetch_add(1) != requests.refuse_heap) return false;
  errno = ENOMEM;
  return true;
}

}  // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" void* malloc(std::size_t bytes) {
  return refuse_heap_request() ? nullptr : __libc_malloc(bytes);
}
extern "C" void* calloc(std::size_t count, std::size_t width) {
  return refuse_heap_request() ? nullptr : __libc_calloc(count, width);
}
extern "C" void* realloc(void* block, std::size_t bytes) {
  return refuse_heap_request() ? nullptr : __libc_realloc(block, bytes);
}
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t bytes) {
  return refuse_heap_request() ? nullptr : __libc_memalign(alignment, bytes);
}
extern "C" void* memalign(std::size_t alignment, std::size_t bytes) {
  return refuse_heap_request() ? nullptr : __libc_memalign(alignment, bytes);
}
extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t bytes) {
  if (refuse_heap_request()) return ENOMEM;
  *out = __libc_memalign(alignment, bytes);
  return *out != nullptr ? 0 : ENOMEM;
}
extern "C" void free(void* block) {
  __libc_free(block);
}
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (requests.counting.load() && requests.threads.fetch_add(1) == requests.refuse_thread) return EAGAIN;
  return real(thread, attr, start, arg);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

namespace {

constexpr std::int32_t order = 400;
constexpr std::int32_t threads = 4;

void fill(double** m) {
  for (std::int32_t i = 0; i < order; ++i) {
    for (std::int32_t j = 0; j < order; ++j) m[i][j] = 1.0 / (1.0 + i + 2.0 * j) + (i == j ? 2.0 : 0.0);
  }
}

struct refusal_case {
  std::string name;
  std::size_t default_stack_kib = 0;  // 0: the process's own
  int refuse_heap = -1;
  int refuse_thread = -1;
};

// Exit codes of the child.
enum : int { same = 0, other_bits = 1, thrown = 2, setup_failed = 3 };

// Maps `bytes` of the calling thread's stack below this frame. A lowered
// stack limit stops the main thread's stack from growing past it but keeps
// what is mapped, so a child that touches the single-threaded inversion's
// stack first keeps it: the small defaults are for the workers, and on one
// CPU the call runs on the calling thread alone (without this, 1 run in 6
// pinned to one CPU ended in SIGSEGV, as the stack had not grown that far).
[[gnu::noinline]] void map_stack(std::size_t bytes) {
  auto* const frame = static_cast<volatile char*>(__builtin_alloca(bytes));
  for (std::size_t i = 0; i < bytes; i += 4096) frame[i] = 0;
  frame[bytes - 1] = 0;
}

// Runs the case in a child process: its first threaded call, and a second
// one on a pool that may have come up short. Returns the child's status.
int run_in_child(const refusal_case& c, const std::vector<double>& expected, int* heap_seen, int* threads_seen) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(pipe_ends[0]);
    alarm(60);
    if (c.default_stack_kib > 0) {
      map_stack(std::size_t{320} * 1024);  // the 240 KiB the README states, and room
      pthread_attr_t attr;
      const rlimit limit{c.default_stack_kib * 1024, c.default_stack_kib * 1024};
      if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, c.default_stack_kib * 1024) != 0 ||
          pthread_setattr_default_np(&attr) != 0 || setrlimit(RLIMIT_STACK, &limit) != 0) {
        _exit(setup_failed);
      }
    }
    double** m = matrix::alloc_matrix<double>(order, order);
    if (m == nullptr) _exit(setup_failed);
    int result = same;
    try {
      for (int call = 0; call < 2 && result == same; ++call) {
        fill(m);
        requests.refuse_heap = c.refuse_heap;
        requests.refuse_thread = c.refuse_thread;
        requests.counting.store(call == 0);
        const std::int32_t used = matrix::try_invert_matrix_parallel(m, order, threads);
        requests.counting.store(false);
        if (used != order || std::memcmp(m[0], expected.data(), sizeof(double) * expected.size()) != 0) {
          result = other_bits;
        }
      }
    } catch (...) {
      result = thrown;
    }
    const int seen[2] = {requests.heap.load(), requests.threads.load()};
    if (write(pipe_ends[1], seen, sizeof seen) != sizeof seen) result = setup_failed;
    _exit(result);
  }
  close(pipe_ends[1]);
  int seen[2] = {-1, -1};
  if (read(pipe_ends[0], seen, sizeof seen) != sizeof seen) seen[0] = seen[1] = -1;
  close(pipe_ends[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (heap_seen != nullptr) *heap_seen = seen[0];
  if (threads_seen != nullptr) *threads_seen = seen[1];
  return status;
}

std::string describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status)) return "status " + std::to_string(status);
  switch (WEXITSTATUS(status)) {
    case same:
      return "same bits";
    case other_bits:
      return "other bits or pivots";
    case thrown:
      return "an exception escaped";
    default:
      return "exit " + std::to_string(WEXITSTATUS(status));
  }
}

TEST(InvertRefusalTest, SameBitsWhateverIsRefused) {
  std::vector<double> expected;
  {
    double** m = matrix::alloc_matrix<double>(order, order);
    ASSERT_NE(m, nullptr);
    fill(m);
    ASSERT_EQ(matrix::try_invert_matrix(m, order), order);
    expected.assign(m[0], m[0] + static_cast<std::size_t>(order) * order);
    matrix::free_matrix(m);
  }
  // What the first call asks for when nothing is refused.
  int heap = -1, thread_requests = -1;
  const int plain = run_in_child({"nothing refused"}, expected, &heap, &thread_requests);
  ASSERT_EQ(describe(plain), "same bits");
  ASSERT_GE(heap, 0);
  // One per worker: none of the first call's workers exist before it. The
  // team is cut to the CPUs this process may use, as on a two-core machine,
  // and on one CPU the call stays on its own thread.
  const std::int32_t team = matrix::pick_parallel_threads(order, threads);
  ASSERT_EQ(thread_requests, team > 1 ? team : 0);

  std::vector<refusal_case> cases = {
      {"default stack 128 KiB", 128}, {"default stack 256 KiB", 256}, {"default stack 393 KiB", 393}};
  for (int i = 0; i < heap; ++i) cases.push_back({"heap request " + std::to_string(i) + " refused", 0, i});
  for (int i = 0; i < thread_requests; ++i) {
    cases.push_back({"thread request " + std::to_string(i) + " refused", 0, -1, i});
  }
  for (const refusal_case& c : cases) {
    EXPECT_EQ(describe(run_in_child(c, expected, nullptr, nullptr)), "same bits") << c.name;
  }
}

}  // namespace
