// Ending runs early when the process is told to stop (SIGTERM, SIGINT)
// without leaving a service down.
//
// A stop signal that arrives while a unit is down (from just before its stop
// to the end of its start) is deferred: that binary is finished, every run
// then fails at its next step with an "interrupted" error, and no unit is
// stopped any more. A stop signal at any other time ends the process at once,
// as the signal's default action would, after removing the staging files
// being written.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/error.h"

namespace nuvek {

// Takes over SIGTERM and SIGINT for the whole process: blocks them in the
// calling thread and starts the one thread that waits for them. Call it
// first thing in main, before any other thread exists, so that every thread
// inherits the blocked signals (children get an empty mask from the process
// runner). Without this call both signals keep their default action.
Result<void> take_over_stop_signals();

// The deferred stop signal, once one arrived.
std::optional<int> deferred_stop_signal();

// Fails with "interrupted by {SIGTERM|SIGINT} before updating '{binary}'"
// once a stop signal is deferred.
Result<void> check_not_interrupted(std::string_view binary);

// "interrupted by {signal} after updating '{binary}'; no further binary was updated"
Error interrupted_after(std::string_view binary, int signal);

// While one lives, a unit is down (or about to go down): stop signals are
// deferred instead of ending the process.
class UnitDownWindow {
 public:
  // Fails like `check_not_interrupted` (and opens nothing) once a stop
  // signal is deferred: no unit is stopped after that.
  static Result<UnitDownWindow> open(std::string_view binary);
  ~UnitDownWindow();
  UnitDownWindow(UnitDownWindow&& other) noexcept;
  UnitDownWindow& operator=(UnitDownWindow&&) = delete;

 private:
  UnitDownWindow() = default;
  bool open_ = true;
};

// While one lives, a stop signal that ends the process at once removes
// `path` first. Register a staging file before creating it.
class RemovedOnStop {
 public:
  explicit RemovedOnStop(std::filesystem::path path);
  ~RemovedOnStop();
  RemovedOnStop(RemovedOnStop&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RemovedOnStop& operator=(RemovedOnStop&&) = delete;

 private:
  std::filesystem::path path_;  // empty once moved from
};

// Blocks until a stop signal has been deferred and no unit is down any more;
// returns the signal. The server waits here to wind down.
int wait_until_interrupted();

// Removes the files registered with `RemovedOnStop` and ends the process at
// once with `status`, whatever other threads are doing.
[[noreturn]] void end_process_after_interrupt(int status);

}  // namespace nuvek
