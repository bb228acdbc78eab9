// A busy neighbour: one child process spinning on floating-point work,
// pinned to one CPU of the harness's affinity mask, let run only while the
// twins of the threaded contenders (contenders.hpp, add_busy_twins) are
// timed. It stands for the other program a shared
// machine always has, so that a run can show what one busy core costs a
// team that counts on every CPU of the mask.
#pragma once

#include <sys/types.h>

#include <string>

namespace harness {

class busy_neighbour {
 public:
  // Forks the child, pinned to the last CPU of this process's affinity mask,
  // and waits until it has stopped itself, ready to be resumed: pinning or
  // the parent-death signal failing in the child make it exit instead, and
  // `error` says why. The child gets SIGKILL when the thread that started it
  // ends, so call this from the main thread: the neighbour then never
  // outlives the harness, however the harness ends.
  busy_neighbour();
  ~busy_neighbour();
  busy_neighbour(const busy_neighbour&) = delete;
  busy_neighbour& operator=(const busy_neighbour&) = delete;
  busy_neighbour(busy_neighbour&&) = delete;
  busy_neighbour& operator=(busy_neighbour&&) = delete;

  // Lets it spin, and returns once it runs again; pause() returns once it
  // has stopped. Each nests: the neighbour runs while any resume() is not
  // yet matched by its pause().
  void resume();
  void pause();

  // Kills and reaps it, first taking its CPU time; idempotent.
  void stop();

  bool started() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  int cpu() const { return cpu_; }
  // Wall seconds it was let run, and the CPU seconds it took in them: the
  // second over the first is how much of its CPU it kept busy.
  double running_s() const;
  double cpu_s() const;
  // How many times it was let run: once per call of a threaded point's
  // function (a -busy twin's).
  int spells() const { return spells_; }

 private:
  void wait_for(int option);

  pid_t pid_ = -1;
  int cpu_ = -1;
  std::string error_;
  int depth_ = 0;
  int spells_ = 0;
  double running_s_ = 0;
  double resumed_at_ = 0;
  double cpu_at_stop_ = -1;
  bool stopped_ = false;
};

// Resumes the neighbour for one timed point and pauses it after (a null
// neighbour: a quiet point).
class beside_neighbour {
 public:
  explicit beside_neighbour(busy_neighbour* n) : n_(n) {
    if (n_ != nullptr) n_->resume();
  }
  ~beside_neighbour() {
    if (n_ != nullptr) n_->pause();
  }
  beside_neighbour(const beside_neighbour&) = delete;
  beside_neighbour& operator=(const beside_neighbour&) = delete;
  beside_neighbour(beside_neighbour&&) = delete;
  beside_neighbour& operator=(beside_neighbour&&) = delete;

 private:
  busy_neighbour* n_;
};

}  // namespace harness
