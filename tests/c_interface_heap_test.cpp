// The C entries against a heap that refuses every request: they answer -1
// and leave the matrix as it was, or, where they promise no allocation, run
// as usual. This executable replaces malloc and aligned_alloc (behind
// operator new, plain and over-aligned, and the thread library) with
// wrappers over glibc's own allocator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "matrix/matrix.h"

// glibc's exported allocator entry points are reserved names by nature.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

bool refusing = false;
int refused = 0;

// The heap refuses while the object lives.
struct refused_heap {
  refused_heap() {
    refused = 0;
    refusing = true;
  }
  ~refused_heap() { refusing = false; }
  refused_heap(const refused_heap&) = delete;
  refused_heap& operator=(const refused_heap&) = delete;
  refused_heap(refused_heap&&) = delete;
  refused_heap& operator=(refused_heap&&) = delete;
};

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" void* malloc(std::size_t bytes) {
  if (refusing) {
    ++refused;
    return nullptr;
  }
  return __libc_malloc(bytes);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc's are reserved names
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t bytes) {
  if (refusing) {
    ++refused;
    return nullptr;
  }
  return __libc_memalign(alignment, bytes);
}

namespace {

// The 0.5^|i-j| matrix in one block, rows n apart.
std::vector<double> kms_block(std::int32_t n) {
  std::vector<double> a(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t k = 0; k < n; ++k) {
      a[static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(k)] =
          std::ldexp(1.0, -(i > k ? i - k : k - i));
    }
  }
  return a;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(CInterfaceHeap, ContiguousRowTableOnTheStackUpTo64Rows) {
  std::vector<double> expected = kms_block(64);
  ASSERT_EQ(matrix_invert_contiguous(expected.data(), 64, 64), 64);
  std::vector<double> a = kms_block(64);
  std::int32_t pivots = 0;
  {
    const refused_heap heap;
    pivots = matrix_invert_contiguous(a.data(), 64, 64);
  }
  EXPECT_EQ(pivots, 64);
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(same_bits(a, expected));
}

TEST(CInterfaceHeap, ContiguousAnswersMinusOneWhenTheRowTableIsRefused) {
  std::vector<double> a = kms_block(65);
  const std::vector<double> before = a;
  std::int32_t pivots = 0;
  {
    const refused_heap heap;
    pivots = matrix_invert_contiguous(a.data(), 65, 65);
  }
  EXPECT_EQ(pivots, -1);
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(same_bits(a, before));
}

// The threaded entry asks the heap for nothing: with every request refused
// it still inverts, to invert_matrix's bits.
TEST(CInterfaceHeap, ParallelNeedsNoHeap) {
  const std::int32_t n = 300;
  std::vector<double> a = kms_block(n);
  std::vector<double> alone = a;
  std::vector<double*> rows(n);
  std::vector<double*> alone_rows(n);
  for (std::int32_t i = 0; i < n; ++i) {
    rows[static_cast<std::size_t>(i)] = a.data() + std::ptrdiff_t{i} * n;
    alone_rows[static_cast<std::size_t>(i)] = alone.data() + std::ptrdiff_t{i} * n;
  }
  ASSERT_EQ(matrix_invert(alone_rows.data(), n), n);
  std::int32_t pivots = 0;
  {
    const refused_heap heap;
    pivots = matrix_invert_parallel(rows.data(), n, 4);
  }
  EXPECT_EQ(pivots, n);
  EXPECT_TRUE(same_bits(a, alone));
}

}  // namespace
