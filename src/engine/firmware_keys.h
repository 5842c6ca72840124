// Where the firmware signing keys come from: the keys compiled into the
// program (-DNUVEK_FIRMWARE_PUBKEY_PEM=file) and the PEM file named by the
// setting NUVEK_FIRMWARE_PUBKEY. With neither, firmware is not checked; with
// either, every object must carry a signature by one of the keys.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/signature.h"

namespace nuvek {

inline constexpr const char* FIRMWARE_PUBKEY_SETTING = "NUVEK_FIRMWARE_PUBKEY";

// The PEM text compiled in at build time; empty in a build without keys.
std::string_view compiled_in_signing_keys_pem();

// The compiled-in keys plus those of the file named by `setting` (absent or
// empty: no file). The file can only add keys: a build with keys always
// checks. Fails with "load firmware signing keys from {path}" (or "from the
// compiled-in keys") caused by what is wrong: the file is missing,
// unreadable, not PEM, or holds a key that cannot be used.
Result<SigningKeys> signing_keys_from(std::string_view compiled_in_pem, const std::optional<std::string>& setting);

// `signing_keys_from` with this build's keys and the environment's setting
// (read here; call once, at start-up).
Result<SigningKeys> firmware_signing_keys();

}  // namespace nuvek
