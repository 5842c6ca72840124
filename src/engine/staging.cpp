#include "engine/staging.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> StagingWriter::append(std::string_view chunk) {
  if (fd_ < 0) {
    head_.append(chunk);
    if (head_.size() < kElfSignature.size()) return {};
    if (!head_.starts_with(kElfSignature)) return fail(kNotElf);
    if (auto opened = open_file(); !opened) return opened;
    std::string head = std::move(head_);
    head_.clear();
    return write_all(head);
  }
  return write_all(chunk);
}

Result<void> StagingWriter::open_file() {
  path_ = install_dir_ / (binary_ + ".tmp." + std::to_string(staging_suffix()));
  // Whatever sits at this name is left over from an earlier run: clear the way.
  ::unlink(path_.c_str());
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    Error error = write_error(errno);
    path_.clear();  // nothing of ours to remove
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<void> StagingWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      Error error = write_error(code);
      abandon();
      return std::unexpected(std::move(error));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
    size_ += static_cast<uint64_t>(written);
  }
  return {};
}

Result<void> StagingWriter::finish() {
  if (fd_ < 0) {
    if (head_.empty()) return fail("empty body from " + url_);
    return fail(kNotElf);
  }
  // Executable before the rename and durable before it, so a power cut
  // leaves either the old build or the whole new one in place.
  if (::fchmod(fd_, 0755) != 0 || ::fsync(fd_) != 0) {
    const int code = errno;
    Error error = write_error(code);
    abandon();
    return std::unexpected(std::move(error));
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    const int code = errno;
    Error error = write_error(code);
    abandon();
    return std::unexpected(std::move(error));
  }
  finished_ = true;
  return {};
}

Error StagingWriter::write_error(int os_code) {
  const std::filesystem::path shown = path_.empty() ? install_dir_ / (binary_ + ".tmp.") : path_;
  return os_error(os_code).context("write staging " + display_path(shown));
}

}  // namespace nuvek
