// Caller floating-point environments for the tests and the fuzz target: the
// environments an inversion may be called in, how to enter one, and the CPU's
// control and status registers, to check that the inversion handed them back.
#pragma once

#include <cfenv>
#include <cstdint>
#include <ostream>

namespace matrix_test {

// The control and status registers as the CPU holds them, beyond what
// <cfenv> shows.
struct fp_registers {
#if defined(__x86_64__)
  unsigned mxcsr = 0;
  std::uint16_t x87_control = 0;
  bool operator==(const fp_registers&) const = default;
  // Without the sticky flags, which include one (denormal operand) that
  // FE_ALL_EXCEPT does not cover.
  fp_registers controls() const {
    return {mxcsr & ~0x3FU, x87_control};
  }
  void print(std::ostream& os) const {
    os << std::hex << "mxcsr 0x" << mxcsr << ", x87 control 0x" << x87_control;
  }
#elif defined(__aarch64__)
  std::uint64_t fpcr = 0, fpsr = 0;
  bool operator==(const fp_registers&) const = default;
  fp_registers controls() const {
    return {fpcr, 0};
  }
  void print(std::ostream& os) const {
    os << std::hex << "fpcr 0x" << fpcr << ", fpsr 0x" << fpsr;
  }
#else
  bool operator==(const fp_registers&) const = default;
  fp_registers controls() const {
    return {};
  }
  void print(std::ostream& /*os*/) const {}
#endif
};

inline fp_registers read_registers() {
  fp_registers r;
#if defined(__x86_64__)
  __asm__ __volatile__("stmxcsr %0\n\tfnstcw %1" : "=m"(r.mxcsr), "=m"(r.x87_control) : : "memory");
#elif defined(__aarch64__)
  __asm__ __volatile__("mrs %0, fpcr\n\tmrs %1, fpsr" : "=r"(r.fpcr), "=r"(r.fpsr) : : "memory");
#endif
  return r;
}

// Flush-to-zero of results and, where the CPU has it apart, of operands.
inline bool set_flush_to_zero() {
#if defined(__x86_64__)
  unsigned mxcsr = 0;
  __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr) : : "memory");
  mxcsr |= 0x8040U;  // FTZ and DAZ
  __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr) : "memory");
  return true;
#elif defined(__aarch64__)
  std::uint64_t fpcr = 0;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr) : : "memory");
  fpcr |= std::uint64_t{1} << 24;  // FZ
  __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr) : "memory");
  return true;
#else
  return false;
#endif
}

struct caller_environment {
  const char* name;
  int rounding;
  bool flush;
  bool traps;  // invalid, division by zero and overflow trap
};

inline constexpr caller_environment environments[] = {
    {"nearest", FE_TONEAREST, false, false},      {"downward", FE_DOWNWARD, false, false},
    {"upward", FE_UPWARD, false, false},          {"toward_zero", FE_TOWARDZERO, false, false},
    {"nearest_flush", FE_TONEAREST, true, false}, {"downward_flush", FE_DOWNWARD, true, false},
    {"upward_flush", FE_UPWARD, true, false},     {"toward_zero_flush", FE_TOWARDZERO, true, false},
    {"nearest_traps", FE_TONEAREST, false, true}, {"upward_flush_traps", FE_UPWARD, true, true},
};

// The caller's sticky flags going in: one set, one clear that the inversion
// would raise (nearly every inversion is inexact), so both a cleared and a
// merged flag show.
inline constexpr int caller_flag = FE_UNDERFLOW;

inline fp_registers default_registers() {
  std::fesetenv(FE_DFL_ENV);
  return read_registers();
}

// Enters env; false if this CPU cannot have it (traps on most aarch64).
inline bool enter(const caller_environment& env) {
  if (std::fesetround(env.rounding) != 0) return false;
  if (env.flush && !set_flush_to_zero()) return false;
  if (env.traps && feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW) == -1) return false;
  // Raising a flag by arithmetic may raise others with it (underflow comes
  // with inexact on aarch64), so keep only the one wanted.
  std::feraiseexcept(caller_flag);
  std::fexcept_t flag{};
  std::fegetexceptflag(&flag, caller_flag);
  std::feclearexcept(FE_ALL_EXCEPT);
  std::fesetexceptflag(&flag, caller_flag);
  return std::fetestexcept(FE_ALL_EXCEPT) == caller_flag;
}

}  // namespace matrix_test
