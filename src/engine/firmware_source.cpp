/*
 * Chooses and checks the firmware base URL, then forms one binary's download URL by appending an
 * object name to it.
 */
#include "engine/firmware_source.h"

#include "engine/environment.h"
#include "engine/text.h"
#include "engine/url.h"

namespace nuvek {

const std::string_view DEFAULT_BASE_URL = NUVEK_DEFAULT_BASE_URL_TEXT;

Result<std::string> resolve_base_url(const std::optional<std::string>& override_url) {
  // Whitespace-only values count as absent and fall through to the next source; accepted values
  // are trimmed.
  const auto non_blank = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  // The environment is read only when the caller's value does not decide.
  std::string candidate = non_blank(override_url)
                              .or_else([&] { return non_blank(read_env_text("NUVEK_FIRMWARE_BASE_URL")); })
                              .value_or(std::string(DEFAULT_BASE_URL));

  auto parsed = parse_url(candidate);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("Invalid base_url '" + candidate + "'"));
  if (parsed->scheme != "https") return fail("base_url must use https://");
  // The trailing slash makes download_url's concatenation extend the path: base h/fw/ and
  // map-daemon give h/fw/map-daemon-latest.firmware.
  std::string base = parsed->href();
  if (!base.ends_with('/')) base += '/';
  return base;
}

Result<std::string> download_url(std::string_view base_url, std::string_view binary) {
  auto parsed = parse_url(std::string(base_url) + std::string(binary) + "-latest.firmware");
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("Invalid download URL (base + object)"));
  return parsed->href();
}

}  // namespace nuvek
