/*
 * Parses PEM text into public keys, refusing anything but P-256 EC keys and RSA keys of at least
 * 2048 bits, and checks a detached SHA-256 signature against them while the object streams in.
 * from_pem reads block after block from an OpenSSL memory BIO and passes each decoded key to
 * unusable_because. SignatureVerifier::start opens one digest context per key whose size fits the
 * signature, update feeds every chunk to each context, and finish passes if any of them verifies.
 * Keys are held by shared_ptr, so copies and verifiers share them.
 */
#include "engine/signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <optional>

namespace nuvek {
namespace {

constexpr int kMinRsaBits = 2048;
constexpr std::string_view kP256 = "prime256v1";  // OpenSSL's name for NIST P-256

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// PEM_read_bio hands each block over in buffers of its own.
struct PemBlock {
  // PEM_read_bio fills these with OpenSSL-allocated buffers; OPENSSL_free ignores null, so
  // destroying a block that was never filled frees nothing.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// Why `key` cannot be trusted, or nothing when it can.
std::optional<std::string> unusable_because(EVP_PKEY* key) {
  // RSA keys are judged by modulus size alone: a 1024-bit key yields "an RSA key of 1024 bits (at
  // least 2048 needed)".
  if (EVP_PKEY_is_a(key, "RSA")) {
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < kMinRsaBits)
      return "an RSA key of " + std::to_string(bits) + " bits (at least " + std::to_string(kMinRsaBits) + " needed)";
    return std::nullopt;
  }
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return "an EC key without a named curve";
    // The comparison uses the reported length, not the terminator of the 64-byte buffer.
    if (std::string_view(group, length) != kP256)
      return "an EC key on the curve " + std::string(group, length) + " (only P-256 is accepted)";
    return std::nullopt;
  }
  const char* type = EVP_PKEY_get0_type_name(key);
  return std::string("a key of type ") + (type ? type : "unknown") + " (only ECDSA P-256 and RSA are accepted)";
}

}  // namespace

Result<SigningKeys> SigningKeys::from_pem(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, so longer text is refused rather than truncated by the
  // cast.
  if (pem.size() > static_cast<size_t>(INT_MAX)) return fail("the key text is too large");
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return fail("out of memory reading the keys");

  SigningKeys keys;
  for (size_t index = 1;; ++index) {
    PemBlock block;
    // Clearing the queue first makes the reason peeked after a failure belong to this read, not to
    // an earlier call.
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) {
      const unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
      ERR_clear_error();
      // No further "-----BEGIN" line: the text has been read to its end.
      if (reason == PEM_R_NO_START_LINE) break;
      return fail("key " + std::to_string(index) + ": not a well-formed PEM block");
    }
    const std::string_view name = block.name;
    if (name != "PUBLIC KEY") {
      return fail("key " + std::to_string(index) + ": a '" + std::string(name) +
                  "' block where a 'PUBLIC KEY' is expected (export one with `openssl pkey -pubout`)");
    }
    // d2i_PUBKEY advances the pointer it is given, so it gets a copy and block.data stays intact
    // for OPENSSL_free.
    const unsigned char* der = block.data;
    std::shared_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &der, block.length), &EVP_PKEY_free);
    ERR_clear_error();
    if (!key) return fail("key " + std::to_string(index) + ": the PUBLIC KEY block does not decode");
    if (auto why = unusable_because(key.get())) return fail("key " + std::to_string(index) + " is " + *why);
    keys.keys_.push_back(std::move(key));
  }
  // Text with no PEM block at all, an empty string included, ends the loop on the first read and
  // is refused here.
  if (keys.empty()) return fail("no PUBLIC KEY block found (not a PEM file of public keys)");
  return keys;
}

void SigningKeys::add(const SigningKeys& other) {
  // Duplicates are kept: a key added twice becomes two candidates.
  keys_.insert(keys_.end(), other.keys_.begin(), other.keys_.end());
}

// One trusted key that may have made the signature, with its running digest.
struct SignatureVerifier::Candidate {
  std::shared_ptr<EVP_PKEY> key;
  Digest digest{nullptr, &EVP_MD_CTX_free};
};

SignatureVerifier::SignatureVerifier(SignatureVerifier&&) noexcept = default;
SignatureVerifier& SignatureVerifier::operator=(SignatureVerifier&&) noexcept = default;
SignatureVerifier::~SignatureVerifier() = default;

Result<SignatureVerifier> SignatureVerifier::start(const SigningKeys& keys, std::string signature) {
  if (signature.empty()) return fail("empty signature");
  SignatureVerifier verifier;
  verifier.signature_ = std::move(signature);
  const size_t length = verifier.signature_.size();
  for (const auto& key : keys.keys_) {
    // An RSA signature is exactly as long as the modulus; an ECDSA one (DER)
    // at most EVP_PKEY_get_size. Other keys cannot have made it: skip them
    // rather than hash the object once more for each.
    const size_t most = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    // Example: a 2048-bit RSA key has size 256, so it stays only for a 256-byte signature, and
    // that signature skips every P-256 key, whose bound is far smaller.
    if (EVP_PKEY_is_a(key.get(), "RSA") ? length != most : length > most) continue;
    Candidate candidate{key, Digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free)};
    if (!candidate.digest ||
        EVP_DigestVerifyInit(candidate.digest.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
      ERR_clear_error();
      return fail("cannot set up signature verification");
    }
    verifier.candidates_.push_back(std::move(candidate));
  }
  return verifier;
}

Result<void> SignatureVerifier::update(std::string_view chunk) {
  for (auto& candidate : candidates_) {
    if (EVP_DigestVerifyUpdate(candidate.digest.get(), chunk.data(), chunk.size()) != 1) {
      ERR_clear_error();
      return fail("signature verification failed while hashing the object");
    }
  }
  return {};
}

Result<void> SignatureVerifier::finish() {
  const auto* bytes = reinterpret_cast<const unsigned char*>(signature_.data());
  bool verified = false;
  for (auto& candidate : candidates_) {
    // The || short-circuits, so once one key verifies, the remaining contexts are not finalised;
    // with no candidates, verified stays false and the signature is refused.
    verified = verified || EVP_DigestVerifyFinal(candidate.digest.get(), bytes, signature_.size()) == 1;
  }
  // The contexts are released here, so a second finish has no candidates and fails.
  candidates_.clear();
  ERR_clear_error();
  if (!verified) return fail("the signature does not match the object under any trusted key");
  return {};
}

}  // namespace nuvek
