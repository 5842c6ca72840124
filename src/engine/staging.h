// Staging a download beside the installed file: the body is streamed to
// "{binary}.tmp.{suffix}" once its first bytes pass the ELF check, and the
// finished file is executable and on disk before anything replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/error.h"
#include "engine/interruption.h"
#include "engine/unique_fd.h"

namespace nuvek {

// Removes the regular files named exactly "{binary}.tmp.{digits}" from
// `install_dir`: staging files that runs which died (power cut, SIGKILL) left
// behind. Call it under the install-directory lock, which keeps live runs
// out. Best effort: what cannot be removed stays.
void remove_stale_staging_files(const std::filesystem::path& install_dir, std::string_view binary);

// Receives a response body chunk by chunk. Nothing is created until the
// first four bytes are known to be the ELF signature; every failure removes
// what was written, so a failed download leaves no staging file behind. No
// write may leave less free space than the disk reserve: one that would
// fails as a full disk does (ENOSPC).
class StagingWriter {
 public:
  // `url` only names the object in the empty-body message; `reserve_setting`
  // is `disk_reserve_setting()` (nothing: the default reserve).
  StagingWriter(std::filesystem::path install_dir, std::string binary, std::string url,
                std::optional<uint64_t> reserve_setting = std::nullopt);
  ~StagingWriter();  // removes an unfinished staging file
  StagingWriter(const StagingWriter&) = delete;
  StagingWriter& operator=(const StagingWriter&) = delete;

  // Fails with the ELF message, or "write staging {path}".
  Result<void> append(std::string_view chunk);
  // Call after the transfer failed: removes the partial file.
  void abandon();
  // Checks the whole body (empty, ELF), gives the file mode 0755 and flushes
  // it to disk. Fails with "empty body from {url}", the ELF message, or
  // "write staging {path}".
  Result<void> finish();

  const std::filesystem::path& path() const { return path_; }  // empty until the file exists
  uint64_t size() const { return size_; }

 private:
  Result<void> open_file();
  Result<void> write(std::string_view bytes);
  // Fails with ENOSPC when `more` bytes would eat into the reserve.
  Result<void> keep_reserve(size_t more) const;
  // "write staging {path}" caused by `cause`; removes the partial file.
  std::unexpected<Error> fail_and_abandon(Error cause);

  std::filesystem::path install_dir_;
  std::string binary_;
  std::string url_;
  std::optional<uint64_t> reserve_setting_;
  uint64_t reserve_bytes_ = 0;  // fixed when the file is created
  std::string head_;  // the first bytes, held until the ELF check
  std::filesystem::path path_;
  std::optional<RemovedOnStop> removed_on_stop_;
  UniqueFd fd_;
  uint64_t size_ = 0;
  bool finished_ = false;
};

// A finished staging file on its way into place. Removes the file when
// destroyed unless `commit` said it was renamed over the installed one: the
// one place that decides what happens to a staged file.
// Until then a stop signal that ends the process removes it too.
class StagedFile {
 public:
  explicit StagedFile(std::filesystem::path path) : path_(path), removed_on_stop_(std::in_place, std::move(path)) {}
  ~StagedFile() { remove(); }
  StagedFile(StagedFile&& other) noexcept
      : path_(std::move(other.path_)), removed_on_stop_(std::exchange(other.removed_on_stop_, std::nullopt)) {}
  StagedFile& operator=(StagedFile&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The file now lives under the installed name: nothing is left to remove.
  void commit() { removed_on_stop_.reset(); }
  // Removes the file now (once); for a failure that must clean up before
  // its next step.
  void remove();

 private:
  std::filesystem::path path_;
  std::optional<RemovedOnStop> removed_on_stop_;  // empty once committed or removed
};

}  // namespace nuvek
