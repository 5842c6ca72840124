#include "engine/staging.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  return millis > 0 ? static_cast<uint64_t>(millis) : 0;
}

StagingWriter::StagingWriter(std::filesystem::path install_dir, std::string binary, std::string url)
    : install_dir_(std::move(install_dir)), binary_(std::move(binary)), url_(std::move(url)) {}

StagingWriter::~StagingWriter() {
  if (!finished_) abandon();
}

void StagingWriter::abandon() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> StagingWriter::append(std::string_view chunk) {
  if (!fd_.valid()) {
    head_.append(chunk);
    if (head_.size() < kElfSignature.size()) return {};
    if (!head_.starts_with(kElfSignature)) return fail(kNotElf);
    if (auto opened = open_file(); !opened) return opened;
    std::string head = std::move(head_);
    head_.clear();
    return write(head);
  }
  return write(chunk);
}

Result<void> StagingWriter::open_file() {
  path_ = install_dir_ / (binary_ + ".tmp." + std::to_string(staging_suffix()));
  // Whatever sits at this name is left over from an earlier run: clear the way.
  ::unlink(path_.c_str());
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd_.valid()) {
    Error error = os_error(errno).context("write staging " + display_path(path_));
    path_.clear();  // nothing of ours to remove
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<void> StagingWriter::write(std::string_view bytes) {
  if (auto written = write_all(fd_.get(), bytes); !written) return fail_and_abandon(std::move(written.error()));
  size_ += bytes.size();
  return {};
}

Result<void> StagingWriter::finish() {
  if (!fd_.valid()) {
    if (head_.empty()) return fail("empty body from " + url_);
    return fail(kNotElf);
  }
  // Executable before the rename and durable before it, so a power cut
  // leaves either the old build or the whole new one in place.
  if (::fchmod(fd_.get(), 0755) != 0 || ::fsync(fd_.get()) != 0) return fail_and_abandon(os_error(errno));
  if (auto closed = fd_.close(); !closed) return fail_and_abandon(std::move(closed.error()));
  finished_ = true;
  return {};
}

std::unexpected<Error> StagingWriter::fail_and_abandon(Error cause) {
  Error error = std::move(cause).context("write staging " + display_path(path_));
  abandon();
  return std::unexpected(std::move(error));
}

StagedFile::~StagedFile() {
  if (!committed_) ::unlink(path_.c_str());
}

}  // namespace nuvek
