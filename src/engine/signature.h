// Detached firmware signatures: the public keys an object may be signed with,
// and a verifier fed with the object's bytes as they arrive, so memory stays
// bounded whatever the object's size. A signature is what
// `openssl dgst -sha256 -sign key.pem -out OBJECT.sig OBJECT` writes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace nuvek {

// The largest signature file accepted.
inline constexpr size_t MAX_SIGNATURE_BYTES = 64 * 1024;

// A set of trusted public keys: ECDSA on P-256, or RSA of at least 2048 bits.
// An object signed by any one of them passes. Copies share the keys.
class SigningKeys {
 public:
  // Every "PUBLIC KEY" block of `pem`, in order. Fails when the text holds
  // no such block, another kind of block (a private key, a certificate), a
  // block that does not decode, or a key of another type or size; the
  // message says which key (counted from 1) and why.
  static Result<SigningKeys> from_pem(std::string_view pem);

  // Adds the keys of `other` after these.
  void add(const SigningKeys& other);

  bool empty() const { return keys_.empty(); }
  size_t size() const { return keys_.size(); }

 private:
  friend class SignatureVerifier;
  std::vector<std::shared_ptr<EVP_PKEY>> keys_;
};

// Checks one object against one signature, chunk by chunk (SHA-256 with
// each trusted key whose type and size fit the signature).
class SignatureVerifier {
 public:
  // Fails with "empty signature" when there is nothing to check against.
  static Result<SignatureVerifier> start(const SigningKeys& keys, std::string signature);

  SignatureVerifier(SignatureVerifier&&) noexcept;
  SignatureVerifier& operator=(SignatureVerifier&&) noexcept;
  ~SignatureVerifier();

  // Feeds the next bytes of the object.
  Result<void> update(std::string_view chunk);
  // After the last chunk: succeeds when one of the keys made the signature
  // over exactly the bytes fed; otherwise fails with "the signature does not
  // match the object under any trusted key".
  Result<void> finish();

 private:
  struct Candidate;
  SignatureVerifier() = default;
  std::string signature_;
  std::vector<Candidate> candidates_;
};

}  // namespace nuvek
