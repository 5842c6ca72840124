/*
 * Collects firmware signing keys from the compiled-in PEM text and from an optional PEM file,
 * which is read through a size-capped loop. Either source failing fails the whole load, with
 * context naming that source.
 */
#include "engine/firmware_keys.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "engine/environment.h"
#include "engine/text.h"
#include "engine/unique_fd.h"

namespace nuvek {
namespace {

// A key file holds a few keys; anything far larger is not one.
constexpr size_t kMaxKeyFileBytes = 1024 * 1024;

Result<std::string> read_key_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  std::string text;
  char buffer[16 * 1024];
  while (true) {
    // The cap is checked after each 16 KiB append, so reading stops at most one buffer past 1 MiB.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxKeyFileBytes) {
      return fail("larger than " + std::to_string(kMaxKeyFileBytes) + " bytes: not a key file");
    }
  }
}

}  // namespace

Result<SigningKeys> signing_keys_from(std::string_view compiled_in_pem, const std::optional<std::string>& setting) {
  SigningKeys keys;
  // Empty compiled-in text adds no keys instead of failing.
  if (!compiled_in_pem.empty()) {
    auto built_in = SigningKeys::from_pem(compiled_in_pem);
    if (!built_in) {
      return std::unexpected(
          std::move(built_in.error()).context("load firmware signing keys from the compiled-in keys"));
    }
    keys.add(*built_in);
  }
  // An empty setting counts as no file, the same as an unset variable.
  if (setting && !setting->empty()) {
    const std::filesystem::path path(*setting);
    const std::string context = "load firmware signing keys from " + display_path(path);
    auto pem = read_key_file(path);
    if (!pem) return std::unexpected(std::move(pem.error()).context(context));
    auto loaded = SigningKeys::from_pem(*pem);
    if (!loaded) return std::unexpected(std::move(loaded.error()).context(context));
    keys.add(*loaded);
  }
  return keys;
}

Result<SigningKeys> firmware_signing_keys() {
  // The path is read as raw bytes, so a non-UTF-8 file name still works.
  return signing_keys_from(compiled_in_signing_keys_pem(), read_env_bytes(FIRMWARE_PUBKEY_SETTING));
}

}  // namespace nuvek
