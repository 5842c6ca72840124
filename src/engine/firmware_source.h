// Where firmware comes from: the base URL (caller, environment or built-in
// default) and the download URL of one binary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace nuvek {

// The built-in default, set at build time (-DNUVEK_DEFAULT_BASE_URL=...).
extern const std::string_view DEFAULT_BASE_URL;

// The normalised base URL, always ending in '/': the caller's override when
// not blank, else NUVEK_FIRMWARE_BASE_URL when not blank, else the default.
// Fails with "Invalid base_url '{candidate}'" or "base_url must use https://".
Result<std::string> resolve_base_url(const std::optional<std::string>& override_url);

// base + "{binary}-latest.firmware", joined as text and then parsed.
// Fails with "Invalid download URL (base + object)".
Result<std::string> download_url(std::string_view base_url, std::string_view binary);

}  // namespace nuvek
