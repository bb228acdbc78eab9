#include "context.hpp"

#include <sched.h>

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

}  // namespace harness
