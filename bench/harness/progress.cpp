#include "progress.hpp"

#include <cstdio>

namespace harness {
namespace {

// Silence allowed before a reminder; calls shorter than this print nothing
// unless they are measured repetitions.
constexpr std::chrono::seconds quiet_limit{5};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

progress::progress() : ticker_([this] { tick(); }) {}

progress::~progress() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  ticker_.join();
}

void progress::begin(const std::string& what) {
  const std::lock_guard<std::mutex> lock(mutex_);
  current_ = what;
  current_since_ = clock::now();
}

void progress::end(const std::string& line, bool always) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (always || clock::now() - current_since_ >= quiet_limit) print_locked(line);
  current_.clear();
}

void progress::print_locked(const std::string& line) {
  std::fprintf(stderr, "[%7.1f s] %s\n", seconds_since(start_), line.c_str());
  std::fflush(stderr);
  last_line_ = clock::now();
}

// Sleeps in between, so it takes no measurable share of the core.
void progress::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::seconds(1));
    if (stop_ || current_.empty() || clock::now() - last_line_ < quiet_limit) continue;
    char text[64];
    std::snprintf(text, sizeof text, ": still timing, %.0f s into this call", seconds_since(current_since_));
    print_locked(current_ + text);
  }
}

}  // namespace harness
