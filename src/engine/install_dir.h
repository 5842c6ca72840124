// The install directory: where it is, creating it, keeping runs apart, and
// replacing a binary in it.
#pragma once

#include <filesystem>

#include "engine/error.h"
#include "engine/unique_fd.h"

namespace nuvek {

inline constexpr const char* DEFAULT_INSTALL_DIR = "/data/dravix/bin";

// DRAVIX_BIN_DIR as given (even empty: the working directory), else the default.
std::filesystem::path install_dir();

// Creates `dir` with its missing parents (mode 0777 less the umask); an
// existing directory is fine. Fails with "Failed to create bin dir {dir}".
Result<void> create_install_dir(const std::filesystem::path& dir);

// An exclusive flock on the install directory itself, shared by every process
// and thread: two runs never stage, stop, replace or start at the same time.
// Waits for the holder to finish. Released when destroyed.
class InstallDirLock {
 public:
  static Result<InstallDirLock> acquire(const std::filesystem::path& dir);

  // Flushes the directory entries (after a rename) to disk; best effort.
  void sync() const;

 private:
  explicit InstallDirLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it drops the flock
};

// Sets the file's permission bits to exactly 0755 (set-id and sticky bits
// cleared). Fails with "metadata {path}" or "chmod {path}".
Result<void> chmod_bits(const std::filesystem::path& path);

}  // namespace nuvek
