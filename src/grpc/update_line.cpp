/*
 * Counts the calls holding a place in one shared atomic: enter adds one, and the returned Place
 * takes it back when its last owner goes. A call that finds more than max_waiting already counted
 * undoes its add and fails.
 */
#include "grpc/update_line.h"

namespace nuvek {
namespace {

// Gives its place back when it goes.
class Place {
 public:
  explicit Place(std::shared_ptr<std::atomic<int>> taken) : taken_(std::move(taken)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { taken_->fetch_sub(1); }

 private:
  std::shared_ptr<std::atomic<int>> taken_;
};

}  // namespace

UpdateLine::UpdateLine(int max_waiting)
    : max_waiting_(max_waiting), taken_(std::make_shared<std::atomic<int>>(0)) {}

Result<std::shared_ptr<const void>> UpdateLine::enter() {
  // With max_waiting 4, the sixth caller sees before 5 and is refused with "4 more are waiting".
  const int before = taken_->fetch_add(1);
  if (before > max_waiting_) {  // one running and `max_waiting_` waiting
    taken_->fetch_sub(1);
    return fail("An update is running and " + std::to_string(before - 1) +
                " more are waiting for it; try again when they have finished");
  }
  return std::make_shared<const Place>(taken_);
}

}  // namespace nuvek
