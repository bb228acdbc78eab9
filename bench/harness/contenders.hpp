// What the harness times: the library's inversion (as dispatched and on each
// path), the reference loop and the installed peers, each on the matrices
// the harness inverts.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace harness {

// The inputs every inversion is timed on.
enum class input_kind { benchmark };
inline constexpr input_kind all_inputs[] = {input_kind::benchmark};
const char* input_name(input_kind input);

// One measured step: restores the input (untimed), inverts (timed: the
// seconds returned), checks the result (the error text left empty when it
// is right).
using step = std::function<double(std::string& error)>;

struct contender {
  std::string name;
  std::string label;
  // Sets up order n of the input and returns its measured step.
  std::function<step(int n, input_kind input)> prepare;
};

std::vector<contender> all_contenders();

}  // namespace harness
