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
int online_cpus();

// The CPU time the whole machine and this process have used, to tell
// afterwards how busy the other CPUs were while the harness ran: the cores of
// a shared machine are rarely free.
struct load_sample {
  double wall_s = 0;
  double machine_busy_s = 0;   // user, nice, system, irq, softirq: every CPU
  double machine_steal_s = 0;  // taken by the hypervisor for other guests
  double own_s = 0;            // this process, all its threads
};
load_sample sample_load();

struct load_between {
  double elapsed_s = 0;
  double other_busy_cpus = 0;  // CPUs' worth of work by other processes
  double steal_cpus = 0;
};
load_between load_since(const load_sample& start);

}  // namespace harness
