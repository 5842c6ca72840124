// Staging a download beside the installed file: the body is streamed to
// "{binary}.tmp.{suffix}" once its first bytes pass the ELF check, and the
// finished file is executable and on disk before anything replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "engine/error.h"
#include "engine/unique_fd.h"

namespace nuvek {

// Receives a response body chunk by chunk. Nothing is created until the
// first four bytes are known to be the ELF signature; every failure removes
// what was written, so a failed download leaves no staging file behind.
class StagingWriter {
 public:
  // `url` only names the object in the empty-body message.
  StagingWriter(std::filesystem::path install_dir, std::string binary, std::string url);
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
  // "write staging {path}" caused by `cause`; removes the partial file.
  std::unexpected<Error> fail_and_abandon(Error cause);

  std::filesystem::path install_dir_;
  std::string binary_;
  std::string url_;
  std::string head_;  // the first bytes, held until the ELF check
  std::filesystem::path path_;
  UniqueFd fd_;
  uint64_t size_ = 0;
  bool finished_ = false;
};

// A finished staging file on its way into place. Removes the file when
// destroyed unless `commit` said it was renamed over the installed one: the
// one place that decides what happens to a staged file.
class StagedFile {
 public:
  explicit StagedFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept
      : path_(std::move(other.path_)), committed_(std::exchange(other.committed_, true)) {}
  StagedFile& operator=(StagedFile&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The file now lives under the installed name: nothing is left to remove.
  void commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

}  // namespace nuvek
