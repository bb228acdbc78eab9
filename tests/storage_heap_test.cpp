// Storage operations against a heap that records and can refuse requests.
// This executable replaces the C heap entry points with thin wrappers over
// glibc's own allocator, so the library under test runs unmodified.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "huge_counts.hpp"
#include "matrix/matrix.hpp"

// glibc's exported allocator entry points are reserved names by nature.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

struct heap_event {
  enum kind_t { request, release } kind;
  void* block;
  std::size_t bytes;
};

struct heap_log {
  bool recording = false;
  int refuse_request = -1;  // index of the recorded request to refuse
  int requests = 0;
  heap_event events[64];
  int count = 0;

  void add(heap_event e) {
    if (count < 64) events[count++] = e;
  }
};

heap_log heap;

// Starts recording; the request with index refuse (0-based) comes back null.
void record_heap(int refuse = -1) {
  heap = heap_log{};
  heap.refuse_request = refuse;
  heap.recording = true;
}

std::vector<heap_event> stop_recording() {
  heap.recording = false;
  return {heap.events, heap.events + heap.count};
}

}  // namespace

// The compiler may turn a request followed by zero-filling into calloc, so
// both count as requests.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" void* malloc(std::size_t bytes) {
  if (!heap.recording) return __libc_malloc(bytes);
  const int index = heap.requests++;
  void* block = index == heap.refuse_request ? nullptr : __libc_malloc(bytes);
  heap.add({heap_event::request, block, bytes});
  return block;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" void* calloc(std::size_t count, std::size_t width) {
  if (!heap.recording) return __libc_calloc(count, width);
  const int index = heap.requests++;
  void* block = index == heap.refuse_request ? nullptr : __libc_calloc(count, width);
  heap.add({heap_event::request, block, count * width});
  return block;
}
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" void* realloc(void* block, std::size_t bytes) {
  return __libc_realloc(block, bytes);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" void free(void* block) {
  if (heap.recording && block != nullptr) heap.add({heap_event::release, block, 0});
  __libc_free(block);
}

namespace {

template <class T>
class HeapTest : public ::testing::Test {};
using Kinds = ::testing::Types<double, float, std::int32_t>;
TYPED_TEST_SUITE(HeapTest, Kinds);

TYPED_TEST(HeapTest, VectorIsOneRequest) {
  using T = TypeParam;
  record_heap();
  T* v = matrix::alloc_vector<T>(10);
  matrix::free_vector(v);
  const auto events = stop_recording();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, heap_event::request);
  EXPECT_EQ(events[0].bytes, 10 * sizeof(T));
  EXPECT_EQ(events[0].block, v);
  EXPECT_EQ(events[1].kind, heap_event::release);
  EXPECT_EQ(events[1].block, v);
}

TYPED_TEST(HeapTest, ZeroElementsAskForAtLeastOneByte) {
  using T = TypeParam;
  record_heap();
  T* v = matrix::alloc_vector<T>(0);
  T** m = matrix::alloc_matrix<T>(2, 0);
  const auto events = stop_recording();
  matrix::free_vector(v);
  matrix::free_matrix(m);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.kind, heap_event::request);
    EXPECT_GE(e.bytes, 1u);
  }
}

TYPED_TEST(HeapTest, RefusedVectorIsNull) {
  using T = TypeParam;
  record_heap(0);
  T* v = matrix::alloc_vector<T>(16);
  const auto events = stop_recording();
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(events.size(), 1u);
}

TYPED_TEST(HeapTest, MatrixIsTwoBlocksReleasedElementsFirst) {
  using T = TypeParam;
  record_heap();
  T** m = matrix::alloc_matrix<T>(5, 3);
  T* elements = m[0];
  matrix::free_matrix(m);
  const auto events = stop_recording();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, heap_event::request);
  EXPECT_EQ(events[0].bytes, 5 * sizeof(T*));
  EXPECT_EQ(events[0].block, static_cast<void*>(m));
  EXPECT_EQ(events[1].kind, heap_event::request);
  EXPECT_EQ(events[1].bytes, 15 * sizeof(T));
  EXPECT_EQ(events[1].block, elements);
  EXPECT_EQ(events[2].kind, heap_event::release);
  EXPECT_EQ(events[2].block, elements);
  EXPECT_EQ(events[3].kind, heap_event::release);
  EXPECT_EQ(events[3].block, static_cast<void*>(m));
}

TYPED_TEST(HeapTest, RefusedRowTableLeavesNothing) {
  using T = TypeParam;
  record_heap(0);
  T** m = matrix::alloc_matrix<T>(4, 4);
  const auto events = stop_recording();
  EXPECT_EQ(m, nullptr);
  ASSERT_EQ(events.size(), 1u);
}

TYPED_TEST(HeapTest, RefusedElementBlockReleasesRowTable) {
  using T = TypeParam;
  record_heap(1);
  T** m = matrix::alloc_matrix<T>(4, 4);
  const auto events = stop_recording();
  EXPECT_EQ(m, nullptr);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].kind, heap_event::request);
  EXPECT_EQ(events[1].block, nullptr);
  EXPECT_EQ(events[2].kind, heap_event::release);
  EXPECT_EQ(events[2].block, events[0].block);
}

// The inversion works in place with stack scratch only, on every order:
// small ones take the plain loop, larger ones the blocked code, the widest
// ones its column panels.
TEST(HeapTest, InversionMakesNoHeapCall) {
  for (std::int32_t n : {1, 40, 300, 1100}) {
    double** m = matrix::alloc_matrix<double>(n, n);
    ASSERT_NE(m, nullptr);
    for (std::int32_t i = 0; i < n; ++i) m[i][i] = 2.0;
    if (n > 1) m[0][n - 1] = 0.5;
    record_heap();
    matrix::invert_matrix(m, n);
    const auto events = stop_recording();
    EXPECT_TRUE(events.empty()) << "n = " << n << ": " << events.size() << " heap calls";
    EXPECT_EQ(m[n / 2][n / 2], 0.5) << "n = " << n;
    matrix::free_matrix(m);
  }
}

TYPED_TEST(HeapTest, HugeByteCountsNeverReachTheHeap) {
  using T = TypeParam;
  for (const auto& c : matrix_test::huge_counts<T>()) {
    record_heap();
    if (c.vector) {
      EXPECT_EQ(matrix::alloc_vector<T>(c.rows), nullptr) << c.what;
    } else {
      EXPECT_EQ(matrix::alloc_matrix<T>(c.rows, c.cols), nullptr) << c.what;
    }
    const auto events = stop_recording();
    EXPECT_TRUE(events.empty()) << c.what << ": " << events.size() << " heap calls, the first for "
                                << (events.empty() ? 0 : events[0].bytes) << " bytes";
  }
}

TEST(HeapTest, NegativeCountsNeverReachTheHeap) {
  record_heap();
  double** m = matrix::alloc_matrix<double>(-3, 3);
  double* v = matrix::alloc_vector<double>(-1);
  const auto events = stop_recording();
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(events.empty());
}

}  // namespace
