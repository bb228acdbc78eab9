// Lines of progress on standard error while the harness times: one per
// measured repetition, and a reminder every few seconds while a single long
// inversion runs, so that a long run never looks hung.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace harness {

class progress {
 public:
  progress();
  ~progress();
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;
  progress(progress&&) = delete;
  progress& operator=(progress&&) = delete;

  // A call of a point's benchmark starts timing `what`.
  void begin(const std::string& what);
  // It ended; `line` says what was measured. Printed when `always`, or when
  // the call was long enough to be worth a line.
  void end(const std::string& line, bool always);

 private:
  using clock = std::chrono::steady_clock;
  void print_locked(const std::string& line);
  void tick();

  const clock::time_point start_ = clock::now();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::string current_;
  clock::time_point current_since_ = start_;
  clock::time_point last_line_ = start_;
  std::thread ticker_;
};

}  // namespace harness
