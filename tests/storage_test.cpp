#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "huge_counts.hpp"
#include "matrix/matrix.hpp"
#include "sanitizers.hpp"

namespace {

template <class T>
class StorageTest : public ::testing::Test {};

using Kinds = ::testing::Types<double, float, std::int32_t>;
TYPED_TEST_SUITE(StorageTest, Kinds);

// Zero-filled means zero bytes: -0.0 would pass a comparison with zero.
template <class T>
bool all_zero_bits(const T* p, std::size_t count) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < count * sizeof(T); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TYPED_TEST(StorageTest, VectorIsZeroFilled) {
  using T = TypeParam;
  T* v = matrix::alloc_vector<T>(1000);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(all_zero_bits(v, 1000));
  v[999] = T{7};  // the whole block is ours to write
  matrix::free_vector(v);
}

TYPED_TEST(StorageTest, MatrixRowsTileOneZeroFilledBlock) {
  using T = TypeParam;
  T** m = matrix::alloc_matrix<T>(3, 4);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[1], m[0] + 4);
  EXPECT_EQ(m[2], m[0] + 8);
  EXPECT_TRUE(all_zero_bits(m[0], 12));
  m[1][2] = T{5};
  EXPECT_EQ(m[0][6], T{5});
  matrix::free_matrix(m);
}

TYPED_TEST(StorageTest, OneByOne) {
  using T = TypeParam;
  T** m = matrix::alloc_matrix<T>(1, 1);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m[0], nullptr);
  EXPECT_EQ(m[0][0], T{});
  matrix::free_matrix(m);
}

TYPED_TEST(StorageTest, ZeroCountsGiveValidHandles) {
  using T = TypeParam;
  T* v = matrix::alloc_vector<T>(0);
  EXPECT_NE(v, nullptr);
  matrix::free_vector(v);

  T** m = matrix::alloc_matrix<T>(3, 0);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m[0], nullptr);
  EXPECT_EQ(m[1], m[0]);
  EXPECT_EQ(m[2], m[0]);
  matrix::free_matrix(m);

  T** empty = matrix::alloc_matrix<T>(0, 5);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty[0], nullptr);
  matrix::free_matrix(empty);
}

TYPED_TEST(StorageTest, NegativeCountsFailWithNull) {
  using T = TypeParam;
  EXPECT_EQ(matrix::alloc_vector<T>(-1), nullptr);
  EXPECT_EQ(matrix::alloc_matrix<T>(-1, 4), nullptr);
  EXPECT_EQ(matrix::alloc_matrix<T>(4, -1), nullptr);
  EXPECT_EQ(matrix::alloc_matrix<T>(std::numeric_limits<std::int32_t>::min(), 1), nullptr);
}

// Run with allocator_may_return_null=0 under AddressSanitizer (see
// tests/CMakeLists.txt), where handing such a count to the heap would end
// the process instead of returning null, and under valgrind, where it would
// be reported as an error: so these pass only if the library refuses them
// itself.
TYPED_TEST(StorageTest, ByteCountsBeyondPtrdiffMaxFailWithNull) {
  using T = TypeParam;
  for (const auto& c : matrix_test::huge_counts<T>()) {
    if (c.vector) {
      EXPECT_EQ(matrix::alloc_vector<T>(c.rows), nullptr) << c.what << ": " << c.rows;
    } else {
      EXPECT_EQ(matrix::alloc_matrix<T>(c.rows, c.cols), nullptr) << c.what << ": " << c.rows << " x " << c.cols;
    }
  }
}

using matrix_test::address_sanitizer;

// The test above proves something under AddressSanitizer only if this
// process runs with allocator_may_return_null=0: then the heap itself, asked
// for such a block, ends the process.
TEST(StorageSanitizerTest, HeapEndsTheProcessOnAHugeRequest) {
  if (!address_sanitizer) GTEST_SKIP() << "not built with AddressSanitizer";
  const auto ask_heap = [] {
    volatile std::size_t bytes = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) + 1;
    void* volatile block = std::malloc(bytes);
    std::free(block);
  };
  EXPECT_DEATH(ask_heap(), "allocation-size-too-big");
}

TYPED_TEST(StorageTest, NullHandlesAreIgnored) {
  using T = TypeParam;
  matrix::free_vector<T>(nullptr);
  matrix::free_matrix<T>(nullptr);
}

TEST(StorageDoubleTest, ElementsReadPositiveZero) {
  double** m = matrix::alloc_matrix<double>(7, 9);
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 9; ++j) {
      EXPECT_EQ(m[i][j], 0.0);
      EXPECT_FALSE(std::signbit(m[i][j]));
    }
  }
  matrix::free_matrix(m);
}

}  // namespace
