// Owning file descriptors and writing to them: the one type that closes a
// descriptor, the one write loop, and close-on-exec pipes.
#pragma once

#include <string_view>
#include <utility>

#include "engine/error.h"

namespace nuvek {

// An owned file descriptor (or none, -1), closed at destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (errors ignored) and owns `fd` instead.
  void reset(int fd = -1);
  // Closes the owned descriptor and reports a failed close (a late write
  // error of some file systems). Owns nothing afterwards.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, continuing after short writes and EINTR.
// Fails with the operating system's error.
Result<void> write_all(int fd, std::string_view bytes);

// Both ends of a close-on-exec pipe. Both lie above the standard descriptors,
// so a child's dup2 onto 0, 1 or 2 can never overwrite one of them.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};
Result<Pipe> make_pipe();

}  // namespace nuvek
