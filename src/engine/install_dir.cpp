/*
 * Locates, creates and locks the install directory, and sets a binary's permission bits.
 * install_dir takes the environment override before the built-in default. create_install_dir makes
 * the path with its parents. InstallDirLock::acquire opens a descriptor on the directory and takes
 * an exclusive flock on it; the lock object then owns that descriptor, and sync flushes the same
 * descriptor after a rename into the directory.
 */
#include "engine/install_dir.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/environment.h"
#include "engine/text.h"

namespace nuvek {

std::filesystem::path install_dir() {
  if (auto dir = read_env_text("DRAVIX_BIN_DIR")) return *dir;
  return DEFAULT_INSTALL_DIR;
}

Result<void> create_install_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};  // the working directory
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(os_error(error.value()).context("Failed to create bin dir " + display_path(dir)));
  return {};
}

Result<InstallDirLock> InstallDirLock::acquire(const std::filesystem::path& dir) {
  // An empty path means the working directory, so "." is opened and named in errors instead of an
  // empty path.
  const std::filesystem::path target = dir.empty() ? "." : dir;
  const auto lock_error = [&](int code) {
    return std::unexpected(os_error(code).context("lock bin dir " + display_path(target)));
  };
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return lock_error(errno);
  // flock can be interrupted by a signal while it waits for another holder; EINTR retries the
  // wait, and any other error fails.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return lock_error(errno);
  }
  return InstallDirLock(std::move(fd));
}

void InstallDirLock::sync() const {
  // The rename already happened and is visible; a failed flush must not stop
  // the unit from being started again, so it is not reported.
  if (fd_.valid()) (void)::fsync(fd_.get());
}

Result<void> chmod_bits(const std::filesystem::path& path) {
  struct stat st {};
  // A missing path is reported as "metadata" before any chmod is tried.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno).context("metadata " + display_path(path)));
  if (::chmod(path.c_str(), 0755) != 0) return std::unexpected(os_error(errno).context("chmod " + display_path(path)));
  return {};
}

}  // namespace nuvek
