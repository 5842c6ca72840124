#include "engine/firmware_source.h"

#include "engine/environment.h"
#include "engine/text.h"
#include "engine/url.h"

namespace nuvek {

Result<std::string> resolve_base_url(const std::optional<std::string>& override_url) {
  std::string candidate;
  if (override_url && !trim_white_space(*override_url).empty()) {
    candidate = trim_white_space(*override_url);
  } else if (const auto from_env = read_env_text("NUVEK_FIRMWARE_BASE_URL");
             from_env && !trim_white_space(*from_env).empty()) {
    candidate = trim_white_space(*from_env);
  } else {
    candidate = DEFAULT_BASE_URL;
  }

  auto parsed = parse_url(candidate);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("Invalid base_url '" + candidate + "'"));
  if (parsed->scheme != "https") return fail("base_url must use https://");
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
