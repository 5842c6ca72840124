/*
 * Owns POSIX descriptors and offers two helpers on them: write_all loops until a whole buffer is
 * written, and make_pipe creates a close-on-exec pipe whose ends sit above the standard
 * descriptors. UniqueFd closes its descriptor on reset and on move assignment.
 */
#include "engine/unique_fd.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace nuvek {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails: never retry it.
  if (::close(release()) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // write(2) returns 0 only for an empty request; never loop on it.
    if (written == 0) return std::unexpected(os_error(EIO));
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read_end, &pipe.write_end}) {
    // An end that landed on 0, 1 or 2 (possible when those were closed) is duplicated above them,
    // and reset closes the low number.
    if (end->get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(os_error(errno));
    end->reset(moved);
  }
  return pipe;
}

}  // namespace nuvek
