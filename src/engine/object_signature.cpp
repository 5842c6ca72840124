/*
 * Downloads an object's detached signature into memory, capped at MAX_SIGNATURE_BYTES, and turns
 * it into a SignatureVerifier. Every failure, whether from the fetch or from setting up the
 * verifier, is wrapped by signature_check_failed.
 */
#include "engine/object_signature.h"

#include "engine/https_client.h"
#include "engine/url.h"

namespace nuvek {

std::string signature_url(std::string_view object_url) { return std::string(object_url) + ".sig"; }

Result<SignatureVerifier> fetch_object_signature(const SigningKeys& keys, const std::string& object_url,
                                                 std::chrono::seconds timeout) {
  const std::string url = signature_url(object_url);
  std::string signature;
  const auto on_chunk = [&](std::string_view chunk) -> Result<void> {
    // Checked before appending, so a body of exactly MAX_SIGNATURE_BYTES is accepted, while one
    // byte more aborts the transfer with this handler error.
    if (signature.size() + chunk.size() > MAX_SIGNATURE_BYTES) {
      return fail(display_url(url) + " is larger than " + std::to_string(MAX_SIGNATURE_BYTES) + " bytes");
    }
    signature.append(chunk);
    return {};
  };
  auto fetched = https_get(url, on_chunk, timeout);
  if (!fetched) return std::unexpected(signature_check_failed(object_url, std::move(fetched.error())));
  auto verifier = SignatureVerifier::start(keys, std::move(signature));
  if (!verifier) return std::unexpected(signature_check_failed(object_url, std::move(verifier.error())));
  return verifier;
}

Error signature_check_failed(std::string_view object_url, Error cause) {
  return std::move(cause).context("signature check failed for " + display_url(object_url));
}

}  // namespace nuvek
