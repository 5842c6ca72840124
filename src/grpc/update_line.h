// The line of RunUpdate calls: one update runs (the install-directory lock
// keeps runs apart) and a few calls may wait behind it, each holding a thread
// and its request. A call beyond that is refused at once, so that the port
// cannot be used to pile up threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/error.h"

namespace nuvek {

// How many accepted calls may wait behind the running one.
inline constexpr int MAX_WAITING_UPDATES = 4;

class UpdateLine {
 public:
  explicit UpdateLine(int max_waiting = MAX_WAITING_UPDATES);

  // A place in the line, given back when the last copy of it is gone: hold
  // it until the call's plan has returned. When the line is full, fails with
  // "An update is running and {n} more are waiting for it; try again when
  // they have finished".
  Result<std::shared_ptr<const void>> enter();

 private:
  int max_waiting_;
  // Calls holding a place; shared with the places, which may outlive the line.
  std::shared_ptr<std::atomic<int>> taken_;
};

}  // namespace nuvek
