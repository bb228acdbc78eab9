// Differential fuzz target. Input bytes describe either an inversion case (an
// order, a matrix shape larger than the order, a base fill, and edits that plant
// special values, stalled pivots and exact cancellations, and the caller's
// floating-point environment) or a run of storage requests with edge counts.
// Every inversion path, in any caller environment, must reproduce the
// reference loop run in the IEEE default one bit for bit, leave everything
// outside the leading block untouched, and hand the environment back as the
// caller had it.
#include <array>
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "caller_environment.hpp"
#include "invert.hpp"
#include "matrix/matrix.hpp"
#include "same_bits.hpp"

namespace {

// Past the end of the input every read yields zero, so every input is a case.
class byte_reader {
 public:
  byte_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool exhausted() const { return pos_ >= size_; }

  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }

  std::uint16_t u16() {
    const auto lo = u8();
    return static_cast<std::uint16_t>(lo | (u8() << 8));
  }

  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{u8()} << (8 * i);
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// splitmix64: fills large matrices from a seed in the input, so a short input
// still describes a dense order-300 case.
class prng {
 public:
  explicit prng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Uniform in [-1, 1).
  double symmetric() { return static_cast<double>(next() >> 11) * 0x1p-52 - 1.0; }

 private:
  std::uint64_t state_;
};

std::uint64_t bits_of(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double from_bits(std::uint64_t b) {
  double x = 0;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// The values that decide pivots and propagation: signed zeros, the threshold
// and its neighbours on both sides, subnormals, overflow-prone magnitudes,
// infinities and NaNs (quiet, signalling, negative, with a payload).
const std::vector<double>& special_values() {
  static const std::vector<double> values = [] {
    const double t = matrix::pivot_threshold;
    const double inf = std::numeric_limits<double>::infinity();
    const double below = std::nextafter(t, 0.0);
    const double above = std::nextafter(t, inf);
    // The seed generator (make_seeds.py) refers to these by position.
    return std::vector<double>{
        // 0-10: ordinary magnitudes and signed zeros
        0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, 3.0, 0.1, -0.7, 4.0 / 3,
        // 11-18: the threshold, its neighbours, twice it, and two steps below
        t, -t, below, -below, above, -above, 2 * t, std::nextafter(below, 0.0),
        // 19-24: subnormal and tiny
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(), -std::numeric_limits<double>::min(), 1e-300, 1e-160,
        // 25-29: huge
        1e160, 1e300, -1e300, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
        // 30-35: infinities and NaNs
        inf, -inf, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::signaling_NaN(), from_bits(0x7ff80000deadbeefULL),
        // 36-37: beyond exact integers, and small
        1e16, 1e-8};
  }();
  return values;
}

// One element value chosen by code: a special value, a small multiple of 1/4,
// or raw bits (from the input, or from the generator when filling in bulk).
double value_from_code(std::uint8_t code, byte_reader& in) {
  const auto& specials = special_values();
  if (code < specials.size()) return specials[code];
  if (code < 192) return (static_cast<int>(code) - 128) / 4.0;
  return from_bits(in.u64());
}

double value_from_code(std::uint8_t code, prng& gen) {
  const auto& specials = special_values();
  if (code < specials.size()) return specials[code];
  if (code < 192) return (static_cast<int>(code) - 128) / 4.0;
  return from_bits(gen.next());
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invert_fuzz: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Logical contents of a rows x cols matrix, row-major.
struct image {
  std::int32_t rows = 0, cols = 0;
  std::vector<double> v;
  double& at(std::int32_t i, std::int32_t j) { return v[index(i, j)]; }
  double at(std::int32_t i, std::int32_t j) const { return v[index(i, j)]; }
  std::size_t index(std::int32_t i, std::int32_t j) const {
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j);
  }
};

// A library matrix holding an image; its row table may be permuted so that
// rows are not in memory order, which the inversion must not assume.
class loaded_matrix {
 public:
  loaded_matrix(const image& src, const std::vector<std::int32_t>& order) : rows_(src.rows), cols_(src.cols) {
    m_ = matrix::alloc_matrix<double>(rows_, cols_);
    if (m_ == nullptr) fail("alloc_matrix refused a small matrix");
    if (rows_ > 0) block_ = m_[0];
    std::vector<double*> rows(static_cast<std::size_t>(rows_));
    for (std::int32_t i = 0; i < rows_; ++i) rows[static_cast<std::size_t>(i)] = m_[order[static_cast<std::size_t>(i)]];
    const auto width = static_cast<std::size_t>(cols_);
    for (std::int32_t i = 0; i < rows_; ++i) {
      m_[i] = rows[static_cast<std::size_t>(i)];
      // Rows without columns have nothing to copy (and src.v may be empty).
      if (width > 0) std::memcpy(m_[i], src.v.data() + static_cast<std::size_t>(i) * width, sizeof(double) * width);
    }
  }
  loaded_matrix(const loaded_matrix&) = delete;
  loaded_matrix& operator=(const loaded_matrix&) = delete;
  ~loaded_matrix() {
    // free_matrix releases the block through entry 0.
    if (rows_ > 0) m_[0] = block_;
    matrix::free_matrix(m_);
  }

  double** get() const { return m_; }
  double at(std::int32_t i, std::int32_t j) const { return m_[i][j]; }

 private:
  std::int32_t rows_, cols_;
  double** m_ = nullptr;
  double* block_ = nullptr;
};

struct inversion_case {
  std::int32_t n = 0;
  image values;
  std::vector<std::int32_t> row_order;
};

void fill_leading_block(inversion_case& c, std::uint8_t base, prng& gen, byte_reader& in) {
  const std::int32_t n = c.n;
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t j = 0; j < n; ++j) {
      double x = 0.0;
      switch (base % 6) {
        case 0:  // strongly diagonal: every pivot usable, all steps run
          x = gen.symmetric() + (i == j ? n + 1.0 : 0.0);
          break;
        case 1:  // the benchmark's kind of matrix, exact powers of two
          x = std::ldexp(1.0, -std::abs(i - j));
          break;
        case 2:  // special values everywhere
          x = value_from_code(static_cast<std::uint8_t>(gen.next()), gen);
          break;
        case 3:  // small integers: exact cancellations and zero pivots are common
          x = static_cast<double>(static_cast<int>(gen.next() % 5) - 2);
          break;
        case 4:  // element codes straight from the input while it lasts
          x = in.exhausted() ? gen.symmetric() : value_from_code(in.u8(), in);
          break;
        default:
          x = 0.0;
          break;
      }
      c.values.at(i, j) = x;
    }
  }
}

// Edits aimed at the interesting steps of the elimination.
void apply_edits(inversion_case& c, byte_reader& in) {
  const std::int32_t n = c.n;
  if (n <= 0) return;
  for (int edit = 0; edit < 64 && !in.exhausted(); ++edit) {
    const std::uint8_t op = in.u8();
    switch (op % 6) {
      case 0: {  // one element
        const std::int32_t i = in.u16() % n;
        const std::int32_t j = in.u16() % n;
        c.values.at(i, j) = value_from_code(in.u8(), in);
        break;
      }
      case 1: {
        // Pivot s meets exactly the chosen value: with row s zero left of
        // the diagonal, the earlier steps subtract only zero products from it.
        const std::int32_t s = in.u16() % n;
        for (std::int32_t j = 0; j < s; ++j) c.values.at(s, j) = 0.0;
        c.values.at(s, s) = value_from_code(in.u8(), in);
        break;
      }
      case 2:    // a repeated row: singular, with exact cancellation for nice values
      case 3: {  // a row scaled by a power of two, the same in exact terms
        const std::int32_t from = in.u16() % n;
        const std::int32_t to = in.u16() % n;
        const int shift = static_cast<std::int8_t>(in.u8()) % 8;
        for (std::int32_t j = 0; j < n; ++j) {
          const double x = c.values.at(from, j);
          c.values.at(to, j) = op % 6 == 2 ? x : std::ldexp(x, shift);
        }
        break;
      }
      case 4: {  // a whole column
        const std::int32_t j = in.u16() % n;
        const double x = value_from_code(in.u8(), in);
        for (std::int32_t i = 0; i < n; ++i) c.values.at(i, j) = x;
        break;
      }
      default: {  // a whole row
        const std::int32_t i = in.u16() % n;
        const double x = value_from_code(in.u8(), in);
        for (std::int32_t j = 0; j < n; ++j) c.values.at(i, j) = x;
        break;
      }
    }
  }
}

bool same_result(double a, double b) {
  return matrix_test::same_bits(a, b);
}

void report_mismatch(const char* path, const inversion_case& c, std::int32_t i, std::int32_t j, double got, double want,
                     const char* what) {
  std::fprintf(stderr, "%s path %s, n = %d, shape %d x %d, element (%d, %d): got %a (0x%016llx), want %a (0x%016llx)\n",
               what, path, c.n, c.values.rows, c.values.cols, i, j, got, static_cast<unsigned long long>(bits_of(got)),
               want, static_cast<unsigned long long>(bits_of(want)));
  fail("inversion differs");
}

// Compares a result with the reference inside the leading block and with the
// operand, bit for bit, everywhere else.
void check_against(const char* path, const inversion_case& c, const loaded_matrix& got, const loaded_matrix& want) {
  const std::int32_t lead = c.n > 0 ? c.n : 0;
  const image& operand = c.values;
  for (std::int32_t i = 0; i < c.values.rows; ++i) {
    for (std::int32_t j = 0; j < c.values.cols; ++j) {
      const double g = got.at(i, j);
      if (i < lead && j < lead) {
        if (!same_result(g, want.at(i, j))) report_mismatch(path, c, i, j, g, want.at(i, j), "leading block:");
      } else if (bits_of(g) != bits_of(operand.at(i, j))) {
        report_mismatch(path, c, i, j, g, operand.at(i, j), "outside the leading block:");
      }
    }
  }
}

// The environment the case runs the inversion in, from the kind byte: bits 0-1
// the rounding mode, bit 2 flush-to-zero, bit 3 traps. 0 is the IEEE default.
matrix_test::caller_environment environment_from_code(std::uint8_t code) {
  static constexpr int roundings[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
  return {"fuzzed", roundings[code & 3], (code & 4) != 0, (code & 8) != 0};
}

// Runs invert under the caller environment env (or the default environment,
// where this CPU cannot have env) and checks that env comes back intact.
template <class Invert>
void call_in(const matrix_test::caller_environment& env, Invert invert) {
  if (!matrix_test::enter(env)) std::fesetenv(FE_DFL_ENV);
  const matrix_test::fp_registers before = matrix_test::read_registers();
  const int rounding = std::fegetround();
  const int flags = std::fetestexcept(FE_ALL_EXCEPT);
  invert();
  const matrix_test::fp_registers after = matrix_test::read_registers();
  const bool kept = std::fegetround() == rounding && std::fetestexcept(FE_ALL_EXCEPT) == flags && after == before;
  std::fesetenv(FE_DFL_ENV);
  if (!kept) fail("the caller's floating-point environment changed");
}

// The case inverted as one matrix of a batch: the batched entries must give
// every member its own call's bits and count. The members alternate between
// the case and the case with a NaN planted at (s, s) for s = b % n, which
// stops that member at pivot s or before, so lanes of one group stop at
// different steps. The entry, the batch size and the thread count are drawn
// from the generator after everything else.
void run_batch_case(const inversion_case& c, prng& gen, const matrix_test::caller_environment& env) {
  // Large orders in small batches: the corpus also runs under valgrind.
  const std::int32_t count = 1 + static_cast<std::int32_t>(gen.next() % (c.n > 64 ? 3 : 11));
  const std::uint64_t mode = gen.next() % 4;
  const std::int32_t threads = static_cast<std::int32_t>(gen.next() % 5);  // 0: the machine's
  std::vector<inversion_case> members(static_cast<std::size_t>(count), c);
  for (std::int32_t b = 1; b < count && c.n > 0; b += 2) {
    const std::int32_t step = b % c.n;
    members[static_cast<std::size_t>(b)].values.at(step, step) = std::numeric_limits<double>::quiet_NaN();
  }
  std::vector<std::unique_ptr<loaded_matrix>> want, got;
  std::vector<std::int32_t> want_pivots;
  std::vector<double**> tables;
  for (const inversion_case& member : members) {
    want.push_back(std::make_unique<loaded_matrix>(member.values, member.row_order));
    want_pivots.push_back(matrix::detail::reference_inversion(want.back()->get(), member.n));
    got.push_back(std::make_unique<loaded_matrix>(member.values, member.row_order));
    tables.push_back(got.back()->get());
  }
  std::vector<std::int32_t> pivots(static_cast<std::size_t>(count), -1);
  std::string name;
  switch (mode) {
    case 0:
      name = "invert_matrices";
      call_in(env, [&] { matrix::invert_matrices(tables.data(), count, c.n, pivots.data()); });
      break;
    case 1:
      name = "invert_matrices_parallel on " + std::to_string(threads) + " threads";
      call_in(env, [&] { matrix::invert_matrices_parallel(tables.data(), count, c.n, pivots.data(), threads); });
      break;
    default: {
      // A path of those this CPU runs, alone or on two threads.
      std::vector<matrix::simd_path> paths;
      for (const matrix::simd_path path : matrix::all_simd_paths) {
        if (matrix::simd_path_available(path)) paths.push_back(path);
      }
      const matrix::simd_path path = paths[gen.next() % paths.size()];
      name = std::string("invert_matrices_on ") + matrix::simd_path_name(path);
      if (mode == 2) {
        call_in(env, [&] { matrix::invert_matrices_on(path, tables.data(), count, c.n, pivots.data()); });
      } else {
        name += " on 2 threads";
        call_in(env, [&] { matrix::invert_matrices_parallel_on(path, tables.data(), count, c.n, pivots.data(), 2); });
      }
      break;
    }
  }
  for (std::size_t b = 0; b < members.size(); ++b) {
    if (pivots[b] != want_pivots[b]) fail("a batched entry counts otherwise");
    check_against(name.c_str(), members[b], *got[b], *want[b]);
  }
}

void run_inversion_case(byte_reader& in, std::uint8_t kind) {
  const matrix_test::caller_environment env = environment_from_code(kind);
  inversion_case c;
  const std::uint16_t order = in.u16();
  const int mode = order >> 13;
  std::int32_t lead = 0;  // rows and columns the shape must cover
  if (mode < 4) {
    c.n = order % 21;
  } else if (mode < 6) {
    c.n = order % 101;
  } else if (mode == 6) {
#if defined(MATRIX_FUZZ_WIDE)
    // The wide build's own range: orders whose rows go by column sweeps,
    // which the threads share, in most blocks.
    c.n = 321 + order % 380;
#else
    c.n = order % 301;
#endif
  } else {
    c.n = (order & 1) != 0 ? -1 - (order >> 1) % 3 : std::numeric_limits<std::int32_t>::min();
    lead = (order >> 3) % 5;
  }
  if (c.n > 0) lead = c.n;

  // Spare rows and columns around the leading block, and odd strides that
  // move rows off any vector alignment.
  const std::uint8_t shape = in.u8();
  c.values.rows = lead + shape % 4;
  c.values.cols = lead + (shape >> 2) % 8;
  c.values.v.assign(static_cast<std::size_t>(c.values.rows) * static_cast<std::size_t>(c.values.cols), 0.0);

  const std::uint8_t base = in.u8();
  prng gen(in.u64());
  // Everything starts as arbitrary bits (NaN payloads included), so any write
  // outside the leading block shows.
  for (double& x : c.values.v) x = from_bits(gen.next());
  if (c.n > 0) fill_leading_block(c, base, gen, in);
  apply_edits(c, in);

  c.row_order.resize(static_cast<std::size_t>(c.values.rows));
  for (std::int32_t i = 0; i < c.values.rows; ++i) c.row_order[static_cast<std::size_t>(i)] = i;
  if ((shape & 0x20) != 0) {
    for (std::size_t i = c.row_order.size(); i > 1; --i) std::swap(c.row_order[i - 1], c.row_order[gen.next() % i]);
  }

  // The expected bits: the plain loop in the IEEE default environment.
  static const matrix_test::fp_registers ieee = matrix_test::default_registers();
  if (matrix_test::read_registers().controls() != ieee.controls() || std::fegetround() != FE_TONEAREST) {
    fail("an earlier input left another environment behind");
  }
  loaded_matrix reference(c.values, c.row_order);
  const std::int32_t pivots = matrix::detail::reference_inversion(reference.get(), c.n);
  // The reference itself must keep to the leading block too.
  check_against("reference", c, reference, reference);
  if (pivots < 0 || pivots > (c.n > 0 ? c.n : 0)) fail("the reference counts pivots it does not have");

  {
    loaded_matrix result(c.values, c.row_order);
    std::int32_t used = -1;
    call_in(env, [&] { used = matrix::invert_matrix_reference(result.get(), c.n); });
    if (used != pivots) fail("invert_matrix_reference counts otherwise");
    check_against("invert_matrix_reference", c, result, reference);
  }
  {
    loaded_matrix result(c.values, c.row_order);
    call_in(env, [&] { matrix::invert_matrix(result.get(), c.n); });
    check_against("invert_matrix", c, result, reference);
  }
  {
    loaded_matrix result(c.values, c.row_order);
    std::int32_t used = -1;
    call_in(env, [&] { used = matrix::try_invert_matrix(result.get(), c.n); });
    if (used != pivots) fail("try_invert_matrix counts otherwise");
    check_against("try_invert_matrix", c, result, reference);
  }
  for (const matrix::simd_path path : matrix::all_simd_paths) {
    if (!matrix::simd_path_available(path)) continue;
    loaded_matrix result(c.values, c.row_order);
    std::int32_t used = -1;
    call_in(env, [&] { used = matrix::invert_matrix_on(path, result.get(), c.n); });
    if (used != pivots) fail("invert_matrix_on counts otherwise");
    check_against(matrix::simd_path_name(path), c, result, reference);
  }

  // The threaded inversion at a thread count of the input's: one to seven,
  // or every hardware thread, or (for small orders) more threads than rows,
  // so that some get no share. Drawn last, so that earlier inputs keep
  // their meaning.
  const std::uint64_t pick = gen.next() % 8;
  std::int32_t threads = static_cast<std::int32_t>(pick) + 1;
  if (pick == 7) threads = c.n > 0 && c.n <= 64 ? c.n + 1 : 0;
  {
    loaded_matrix result(c.values, c.row_order);
    call_in(env, [&] { matrix::invert_matrix_parallel(result.get(), c.n, threads); });
    const std::string name = "invert_matrix_parallel on " + std::to_string(threads) + " threads";
    check_against(name.c_str(), c, result, reference);
  }
  const std::int32_t on_threads = threads > 0 ? threads : matrix::usable_hardware_threads();
  for (const matrix::simd_path path : matrix::all_simd_paths) {
    if (!matrix::simd_path_available(path)) continue;
    loaded_matrix result(c.values, c.row_order);
    call_in(env, [&] { matrix::invert_matrix_parallel_on(path, result.get(), c.n, on_threads); });
    const std::string name =
        std::string(matrix::simd_path_name(path)) + " on " + std::to_string(on_threads) + " threads";
    check_against(name.c_str(), c, result, reference);
  }
  run_batch_case(c, gen, env);
}

// Counts at the edges: zero, one, negative, and large enough that some
// products with a second count cannot be served.
std::int32_t count_from_code(std::uint8_t code) {
  static constexpr std::array<std::int32_t, 12> edges = {0,
                                                         1,
                                                         2,
                                                         3,
                                                         7,
                                                         16,
                                                         -1,
                                                         -7,
                                                         std::numeric_limits<std::int32_t>::min(),
                                                         65536,
                                                         std::numeric_limits<std::int32_t>::max(),
                                                         1 << 20};
  if (code < edges.size()) return edges[code];
  return code - 12;
}

template <class T>
bool all_zero(const T* p, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (p[i] != T{}) return false;
    // -0.0 compares equal to zero; the fill must be all zero bytes.
    if constexpr (std::is_floating_point_v<T>) {
      if (std::signbit(p[i])) return false;
    }
  }
  return true;
}

// Served sizes are kept small so a run stays fast; larger servable sizes are
// not requested at all, since whether the heap grants them depends on the host.
constexpr double served_limit = 0x1p24;
// No heap can grant this many bytes: beyond any user address space here.
constexpr double unservable = 0x1p48;

template <class T>
void vector_request(std::int32_t n) {
  const double bytes = static_cast<double>(n) * sizeof(T);
  if (n >= 0 && bytes > served_limit) return;
  T* v = matrix::alloc_vector<T>(n);
  if (n < 0) {
    if (v != nullptr) fail("alloc_vector gave a handle for a negative count");
    return;
  }
  if (v == nullptr) fail("alloc_vector refused a small vector");
  const auto count = static_cast<std::size_t>(n);
  if (!all_zero(v, count)) fail("alloc_vector gave a vector that is not zero-filled");
  for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<T>(i + 1);
  matrix::free_vector(v);
}

template <class T>
void matrix_request(std::int32_t rows, std::int32_t cols) {
  const double table_bytes = static_cast<double>(rows < 1 ? 1 : rows) * sizeof(T*);
  const double element_bytes = static_cast<double>(rows) * static_cast<double>(cols) * sizeof(T);
  const bool negative = rows < 0 || cols < 0;
  const bool servable = table_bytes <= served_limit && element_bytes <= served_limit;
  // A huge element block with a huge row table could be served on some
  // hosts; only a modest table guarantees the refusal happens lazily enough.
  const bool refused = element_bytes >= 0x1p64 || (element_bytes >= unservable && table_bytes <= served_limit);
  if (!negative && !servable && !refused) return;

  T** m = matrix::alloc_matrix<T>(rows, cols);
  if (negative || refused) {
    if (m != nullptr) fail("alloc_matrix gave a handle for a negative or unservable size");
    return;
  }
  if (m == nullptr) fail("alloc_matrix refused a small matrix");
  const auto stride = static_cast<std::size_t>(cols);
  for (std::int32_t i = 0; i < rows; ++i) {
    if (m[i] != m[0] + static_cast<std::size_t>(i) * stride) fail("alloc_matrix rows do not tile one block");
  }
  if (rows > 0) {
    const std::size_t count = static_cast<std::size_t>(rows) * stride;
    if (!all_zero(m[0], count)) fail("alloc_matrix gave a matrix that is not zero-filled");
    for (std::size_t i = 0; i < count; ++i) m[0][i] = static_cast<T>(i + 1);
  }
  matrix::free_matrix(m);
}

template <class T>
void storage_requests(byte_reader& in) {
  matrix::free_vector<T>(nullptr);
  matrix::free_matrix<T>(nullptr);
  for (int request = 0; request < 8 && !in.exhausted(); ++request) {
    const std::uint8_t op = in.u8();
    if (op % 2 == 0) {
      vector_request<T>(count_from_code(in.u8()));
    } else {
      const std::int32_t rows = count_from_code(in.u8());
      matrix_request<T>(rows, count_from_code(in.u8()));
    }
  }
}

void run_storage_case(byte_reader& in) {
  switch (in.u8() % 3) {
    case 0:
      storage_requests<double>(in);
      break;
    case 1:
      storage_requests<float>(in);
      break;
    default:
      storage_requests<std::int32_t>(in);
      break;
  }
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define INVERT_FUZZ_ADDRESS_SANITIZER
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define INVERT_FUZZ_ADDRESS_SANITIZER
#endif
#ifdef INVERT_FUZZ_ADDRESS_SANITIZER
// The storage cases ask for blocks no heap can grant and expect null; by
// default the sanitizer's allocator would end the process instead.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  byte_reader in(data, size);
  const std::uint8_t kind = in.u8();
  if ((kind & 0xc0) == 0xc0) {
    run_storage_case(in);
  } else {
    run_inversion_case(in, kind);
  }
  return 0;
}
