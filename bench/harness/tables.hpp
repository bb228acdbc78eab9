// The summary as plain-text tables, printed after the run.
#pragma once

#include <cstdio>

#include "summary.hpp"

namespace harness {

void print_tables(const run_summary& summary, std::FILE* out);

}  // namespace harness
