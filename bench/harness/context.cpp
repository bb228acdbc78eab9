/*
 * Gathers the processor's identity, CPU counts, the time and CPU use from Linux's /proc and the C
 * library. The identity functions share cpu_fields, which parses /proc/cpuinfo afresh at each
 * call. Load is a difference of two samples: sample_load returns running totals, and load_since
 * samples again and divides their growth by the wall time between. Sources that cannot be read
 * leave "unknown", a count of 1 or zeros.
 */
#include "context.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

namespace harness {
namespace {

std::map<std::string, std::string> cpu_fields() {
  std::map<std::string, std::string> fields;
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  // A blank line ends a processor's entry in /proc/cpuinfo, so the loop stops after the first one.
  while (std::getline(cpuinfo, line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    const std::size_t start = line.find_first_not_of(" \t", colon + 1);
    fields[key] = start == std::string::npos ? "" : line.substr(start);
  }
  return fields;
}

}  // namespace

std::string cpu_model() {
  const auto f = cpu_fields();
  const auto it = f.find("model name");
  return it == f.end() ? "unknown" : it->second;
}

std::string cpu_signature() {
  const auto f = cpu_fields();
  if (!f.contains("cpu family") || !f.contains("model")) return "unknown";
  std::string s = (f.contains("vendor_id") ? f.at("vendor_id") + " " : std::string()) + "family " + f.at("cpu family") +
                  " model " + f.at("model");
  if (f.contains("stepping")) s += " stepping " + f.at("stepping");
  return s;
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails where the kernel's mask does not fit cpu_set_t; the hardware count then stands in.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const unsigned all = std::thread::hardware_concurrency();
  return all == 0 ? 1 : static_cast<int>(all);
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

int online_cpus() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

load_sample sample_load() {
  load_sample s;
  s.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  // Ticks since boot, summed over the CPUs; idle and iowait are read just to reach the fields
  // behind them.
  if (stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal && cpu == "cpu") {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.machine_busy_s = (user + nice + system + irq + softirq) / tick;
    s.machine_steal_s = steal / tick;
  }
  rusage own{};
  if (getrusage(RUSAGE_SELF, &own) == 0) {
    s.own_s = static_cast<double>(own.ru_utime.tv_sec + own.ru_stime.tv_sec) +
              static_cast<double>(own.ru_utime.tv_usec + own.ru_stime.tv_usec) * 1e-6;
  }
  return s;
}

load_between load_since(const load_sample& start) {
  const load_sample now = sample_load();
  load_between b;
  b.elapsed_s = now.wall_s - start.wall_s;
  if (b.elapsed_s <= 0) return b;
  // With 7 s more machine time and 3 s of it our own over 2 s elapsed, (7 - 3) / 2 = 2 CPUs. The
  // two counters differ in granularity, so a small negative difference is cut to 0.
  b.other_busy_cpus =
      std::max(0.0, (now.machine_busy_s - start.machine_busy_s) - (now.own_s - start.own_s)) / b.elapsed_s;
  b.steal_cpus = (now.machine_steal_s - start.machine_steal_s) / b.elapsed_s;
  return b;
}

}  // namespace harness
