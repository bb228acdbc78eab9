// The machine and build a run comes from, recorded in Google Benchmark's
// context so that every figure can be traced to where it was measured.
#pragma once

#include <string>

namespace harness {

// The first processor's model name, "unknown" if hidden.
std::string cpu_model();
// "vendor family F model M stepping S": a hypervisor may hide the name but
// rarely the signature.
std::string cpu_signature();
// Logical CPUs this process may run on (its affinity mask), not the
// machine's count.
int usable_cpus();
std::string utc_now();

}  // namespace harness
