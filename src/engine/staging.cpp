/*
 * Streams a download into a staging file beside the installed binary and tracks that file until it
 * is finished or removed. StagingWriter holds the first bytes in head_ until four are known,
 * checks them against the ELF signature, and only then creates the file; head_ and every later
 * chunk go through write, which checks the disk reserve before writing. A failure after creation
 * goes through fail_and_abandon, which closes and unlinks the file, and a RemovedOnStop entry
 * covers a stop signal meanwhile. finish sets the mode and fsyncs before closing.
 */
#include "engine/staging.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "engine/disk_reserve.h"
#include "engine/staging_internal.h"
#include "engine/text.h"

namespace nuvek {
namespace {

constexpr std::string_view kElfSignature = "\x7F" "ELF";
constexpr const char* kNotElf = "downloaded file does not look like an ELF binary (wrong URL or corrupt object)";

}  // namespace

uint64_t staging_suffix() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  return millis > 0 ? static_cast<uint64_t>(millis) : 0;
}

void remove_stale_staging_files(const std::filesystem::path& install_dir, std::string_view binary) {
  const std::string prefix = std::string(binary) + ".tmp.";
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::error_code error;
  // An empty install_dir means the current directory; an iteration error ends the scan without a
  // report.
  std::filesystem::directory_iterator entry(install_dir.empty() ? "." : install_dir, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // For binary "app", "app.tmp.1712" matches, while "app.tmp." (nothing after the prefix) and
    // "app.tmp.17a" (a non-digit) do not.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), is_digit)) continue;
    // Only regular files: a link or a directory of that name is not ours.
    std::error_code status_error;
    // symlink_status does not follow a link, so a link is judged as a link, not by its target.
    if (entry->symlink_status(status_error).type() != std::filesystem::file_type::regular) continue;
    ::unlink(entry->path().c_str());
  }
}

StagingWriter::StagingWriter(std::filesystem::path install_dir, std::string binary, std::string url,
                             std::optional<uint64_t> reserve_setting)
    : install_dir_(std::move(install_dir)),
      binary_(std::move(binary)),
      url_(std::move(url)),
      reserve_setting_(reserve_setting) {}

StagingWriter::~StagingWriter() {
  if (!finished_) abandon();
}

void StagingWriter::abandon() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  removed_on_stop_.reset();
}

Result<void> StagingWriter::append(std::string_view chunk) {
  if (!fd_.valid()) {
    head_.append(chunk);
    // Chunks of 1 and 3 bytes are joined here and checked once; until four bytes are held, nothing
    // is checked or created.
    if (head_.size() < kElfSignature.size()) return {};
    if (!head_.starts_with(kElfSignature)) return fail(kNotElf);
    if (auto opened = open_file(); !opened) return opened;
    // A moved-from string's contents are unspecified, hence the explicit clear that keeps head_
    // empty once the file exists.
    std::string head = std::move(head_);
    head_.clear();
    return write(head);
  }
  return write(chunk);
}

Result<void> StagingWriter::open_file() {
  // path_ and removed_on_stop_ are set before open, so a stop signal during creation also removes
  // the file.
  path_ = install_dir_ / (binary_ + ".tmp." + std::to_string(staging_suffix()));
  removed_on_stop_.emplace(path_);
  // Whatever sits at this name is left over from an earlier run: clear the way.
  ::unlink(path_.c_str());
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd_.valid()) {
    Error error = os_error(errno).context("write staging " + display_path(path_));
    path_.clear();  // nothing of ours to remove
    removed_on_stop_.reset();
    return std::unexpected(std::move(error));
  }
  struct statvfs file_system {};
  if (::fstatvfs(fd_.get(), &file_system) != 0) return fail_and_abandon(os_error(errno));
  // The reserve is fixed here from the file system's total size (blocks times fragment size);
  // later writes compare free space against this figure.
  reserve_bytes_ = disk_reserve_bytes(reserve_setting_, uint64_t{file_system.f_blocks} * file_system.f_frsize);
  return {};
}

Result<void> StagingWriter::keep_reserve(size_t more) const {
  struct statvfs file_system {};
  if (::fstatvfs(fd_.get(), &file_system) != 0) return std::unexpected(os_error(errno));
  const uint64_t available = uint64_t{file_system.f_bavail} * file_system.f_frsize;
  // Testing available < reserve_bytes_ first keeps the subtraction from wrapping: with 1000 bytes
  // free and an 800-byte reserve, a 200-byte write passes and a 201-byte one fails as ENOSPC.
  if (available < reserve_bytes_ || available - reserve_bytes_ < more) return std::unexpected(os_error(ENOSPC));
  return {};
}

Result<void> StagingWriter::write(std::string_view bytes) {
  if (auto kept = keep_reserve(bytes.size()); !kept) return fail_and_abandon(std::move(kept.error()));
  if (auto written = write_all(fd_.get(), bytes); !written) return fail_and_abandon(std::move(written.error()));
  size_ += bytes.size();
  return {};
}

Result<void> StagingWriter::finish() {
  if (!fd_.valid()) {
    // No file means fewer than four bytes ever arrived; a body that failed the ELF check already
    // failed in append.
    if (head_.empty()) return fail("empty body from " + url_);
    return fail(kNotElf);
  }
  // Executable before the rename and durable before it, so a power cut
  // leaves either the old build or the whole new one in place.
  if (::fchmod(fd_.get(), 0755) != 0 || ::fsync(fd_.get()) != 0) return fail_and_abandon(os_error(errno));
  if (auto closed = fd_.close(); !closed) return fail_and_abandon(std::move(closed.error()));
  // finished_ is set only after a successful close, so any earlier failure leaves the destructor
  // to remove the file.
  finished_ = true;
  return {};
}

std::unexpected<Error> StagingWriter::fail_and_abandon(Error cause) {
  Error error = std::move(cause).context("write staging " + display_path(path_));
  abandon();
  return std::unexpected(std::move(error));
}

void StagedFile::remove() {
  // An empty removed_on_stop_ marks a file already committed or removed, which makes a second call
  // do nothing.
  if (!removed_on_stop_) return;
  ::unlink(path_.c_str());
  removed_on_stop_.reset();
}

}  // namespace nuvek
