// The floating-point environment the inversion computes in, whatever its
// caller's: IEEE default arithmetic (round to nearest, ties to even,
// subnormals kept, no exception traps). The blocked paths skip products too
// small to change an element, which is the identity only under round to
// nearest and with subnormals kept, so without this scope the result would
// depend on the caller's rounding mode, on flush-to-zero (a program linked
// with -ffast-math starts with it on), and on the CPU.
//
// Use: construct an ieee_environment at the top of every entry point; it
// saves the calling thread's control and status registers, switches to the
// IEEE default, and on every exit (return or unwinding) puts back exactly
// what it saved. That includes the sticky exception flags: the caller finds
// them as it left them, neither cleared nor raised by the inversion, whose
// flags would tell more about the schedule a path chose than about the
// matrix (a skipped tiny product raises no underflow).
//
// The environment belongs to one thread. A worker thread computing part of
// an inversion constructs its own ieee_environment at the top of its thread
// function: the caller's scope does not reach it, and a thread may start
// with whatever environment its creator had.
//
// The switch is ordered only against calls: keep arithmetic that must run in
// the IEEE environment in functions of another translation unit (as the
// entry points do), since the compiler does not order arithmetic of the same
// function against these register writes.
//
// Only for translation units compiled for the baseline instruction set.
#pragma once

#if defined(__x86_64__)
#define MATRIX_FP_ENV_MXCSR 1
#elif defined(__aarch64__)
#define MATRIX_FP_ENV_AARCH64 1
#else
#include <cfenv>
#endif

namespace matrix::detail {

class ieee_environment {
 public:
#if defined(MATRIX_FP_ENV_MXCSR)
  // MXCSR: flags 0-5, DAZ 6, exception masks 7-12, rounding 13-14, FTZ 15.
  // The default: all exceptions masked, round to nearest, no FTZ or DAZ, no
  // flags. x87 arithmetic is never used for doubles on x86-64, and its
  // control word is left alone.
  static constexpr unsigned ieee_mxcsr = 0x1F80;
  static constexpr unsigned flag_bits = 0x3F;

  // A write of MXCSR costs tens of cycles where a read costs a few, so
  // each is written only if it differs: on entry when the caller's controls
  // are not the default already, on exit when the inversion raised a flag
  // the caller had clear.
  ieee_environment() noexcept : saved_(__builtin_ia32_stmxcsr()) {
    if ((saved_ & ~flag_bits) != ieee_mxcsr) __builtin_ia32_ldmxcsr(ieee_mxcsr);
  }
  ~ieee_environment() {
    if (__builtin_ia32_stmxcsr() != saved_) __builtin_ia32_ldmxcsr(saved_);
  }

 private:
  unsigned saved_;
#elif defined(MATRIX_FP_ENV_AARCH64)
  // FPCR all zero is the IEEE default: round to nearest, FZ (24), FZ16 (19),
  // DN default NaN (25), AH and FIZ (bits 1, 0) off and no traps enabled.
  // FPSR holds the sticky flags.
  ieee_environment() noexcept {
    unsigned long zero = 0;
    __asm__ __volatile__("mrs %0, fpcr\n\tmrs %1, fpsr" : "=r"(fpcr_), "=r"(fpsr_) : : "memory");
    if (fpcr_ != 0) __asm__ __volatile__("msr fpcr, %0" : : "r"(zero) : "memory");
  }
  ~ieee_environment() {
    if (fpcr_ != 0) __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr_) : "memory");
    __asm__ __volatile__("msr fpsr, %0" : : "r"(fpsr_) : "memory");
  }

 private:
  unsigned long fpcr_ = 0, fpsr_ = 0;
#else
  // Elsewhere only what <cfenv> offers: the rounding mode, traps and flags.
  ieee_environment() noexcept {
    std::fegetenv(&saved_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~ieee_environment() {
    std::fesetenv(&saved_);
  }

 private:
  std::fenv_t saved_;
#endif

 public:
  ieee_environment(const ieee_environment&) = delete;
  ieee_environment& operator=(const ieee_environment&) = delete;
  ieee_environment(ieee_environment&&) = delete;
  ieee_environment& operator=(ieee_environment&&) = delete;
};

}  // namespace matrix::detail
