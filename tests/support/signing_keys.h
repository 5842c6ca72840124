// Test support: firmware signing keys and detached signatures made by the
// `openssl` tool, as an operator makes them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace nuvek::testing {

// Key kinds: "ec" (ECDSA P-256), "rsa" (RSA 2048), and the unusable
// "rsa1024", "ec384" (P-384) and "ed25519".
struct KeyPair {
  std::filesystem::path private_pem;
  std::filesystem::path public_pem;  // one "PUBLIC KEY" block
};

// Whether the openssl tool can be run.
bool openssl_available();

class SigningKeyMaker {
 public:
  // Makes a new key pair of `kind` in a temporary folder; throws when the
  // openssl tool fails.
  KeyPair make(const std::string& kind);

  // `openssl dgst -sha256 -sign {key} -out OBJECT.sig OBJECT` over `object`;
  // the signature's bytes.
  std::string sign(const KeyPair& key, const std::string& object);

  // A file holding the public keys of `keys`, one after another.
  std::filesystem::path key_file(const std::vector<KeyPair>& keys);

  // A file holding `text` as it is.
  std::filesystem::path file_with(const std::string& text);

 private:
  std::filesystem::path next_path(const std::string& suffix);
  TempDir dir_;
  int count_ = 0;
};

}  // namespace nuvek::testing
