// The detached signature of a firmware object: fetched from the object's URL
// followed by ".sig" before the object itself (a missing signature costs no
// large download), then checked against the object's bytes as they stream.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/signature.h"

namespace nuvek {

// "{object_url}.sig", joined as text like the object name itself.
std::string signature_url(std::string_view object_url);

// Fetches the signature with the object's client rules (and `timeout`), at
// most MAX_SIGNATURE_BYTES, and returns a verifier to feed the object to.
// Fails with `signature_check_failed` over what went wrong: the fetch ("HTTP
// 404 Not Found for {url}.sig", ...), "{url}.sig is larger than 65536
// bytes", "empty signature".
Result<SignatureVerifier> fetch_object_signature(const SigningKeys& keys, const std::string& object_url,
                                                 std::chrono::seconds timeout);

// "signature check failed for {object URL}" over `cause`; the URL is shown
// without its password.
Error signature_check_failed(std::string_view object_url, Error cause);

}  // namespace nuvek
