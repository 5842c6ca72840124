// Firmware signatures: keys and signatures made by the openssl tool, checked
// by the verifier fed chunk by chunk, and the key sources (compiled in, file).
#include "engine/signature.h"

#include <gtest/gtest.h>

#include "engine/firmware_keys.h"
#include "support/signing_keys.h"

namespace nuvek {
namespace {

using testing::KeyPair;
using testing::read_file;
using testing::SigningKeyMaker;

class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::openssl_available()) GTEST_SKIP() << "the openssl tool is not installed";
  }

  SigningKeys keys_of(const std::vector<KeyPair>& pairs) {
    auto keys = SigningKeys::from_pem(read_file(maker_.key_file(pairs)));
    EXPECT_TRUE(keys) << keys.error().one_line();
    return keys.value_or(SigningKeys{});
  }

  SigningKeyMaker maker_;
};

// Feeds `object` in pieces of `piece` bytes, the way a download arrives.
Result<void> verify(const SigningKeys& keys, const std::string& signature, const std::string& object, size_t piece) {
  auto verifier = SignatureVerifier::start(keys, signature);
  if (!verifier) return std::unexpected(verifier.error());
  for (size_t at = 0; at < object.size(); at += piece) {
    if (auto fed = verifier->update(std::string_view(object).substr(at, piece)); !fed) return fed;
  }
  return verifier->finish();
}

const std::string kMismatch = "the signature does not match the object under any trusted key";

TEST_F(Signatures, AcceptsOnlyTheSignedBytesUnderATrustedKey) {
  const KeyPair ec = maker_.make("ec"), rsa = maker_.make("rsa"), stranger = maker_.make("ec");
  // Both kinds of key in one file, as an operator rotating keys has them.
  const SigningKeys trusted = keys_of({ec, rsa});
  ASSERT_EQ(trusted.size(), 2u);
  const std::string object = "\x7f" "ELF" + std::string(100000, 'x') + "tail";
  std::string tampered = object;
  tampered[5000] = 'y';

  struct Case {
    const KeyPair* signer;
    std::string signed_bytes, fed_bytes;
    bool passes;
  };
  const Case cases[] = {
      {&ec, object, object, true},
      {&rsa, object, object, true},
      {&ec, object, tampered, false},
      {&rsa, object, tampered, false},
      {&ec, object, object.substr(0, object.size() - 1), false},  // cut off
      {&rsa, object, object + "!", false},
      {&stranger, object, object, false},
  };
  for (const auto& c : cases) {
    const std::string signature = maker_.sign(*c.signer, c.signed_bytes);
    for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{7}}) {
      SCOPED_TRACE("signer " + c.signer->public_pem.filename().string() + ", pieces of " + std::to_string(piece));
      const Result<void> verified = verify(trusted, signature, c.fed_bytes, piece);
      if (c.passes) {
        EXPECT_TRUE(verified) << verified.error().one_line();
      } else {
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().one_line(), kMismatch);
      }
    }
  }
}

TEST_F(Signatures, GarbageOrEmptySignaturesFail) {
  const SigningKeys trusted = keys_of({maker_.make("ec")});
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty signature"},
      {"not a signature", kMismatch},
      {std::string(256, '\0'), kMismatch},
      {std::string(70000, 'a'), kMismatch},
  };
  for (const auto& [signature, message] : cases) {
    const Result<void> verified = verify(trusted, signature, "\x7f" "ELF", 4);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().one_line(), message);
  }
}

TEST_F(Signatures, KeyTextsThatCannotBeTrustedAreRefusedWhole) {
  const KeyPair good = maker_.make("ec");
  const std::string good_pem = read_file(good.public_pem);
  const std::string base64_broken = [&] {
    std::string pem = good_pem;
    pem[40] = '!';
    return pem;
  }();
  const std::pair<std::string, std::string> cases[] = {
      {"", "no PUBLIC KEY block found (not a PEM file of public keys)"},
      {"just some text\n", "no PUBLIC KEY block found (not a PEM file of public keys)"},
      {read_file(good.private_pem),
       "key 1: a 'PRIVATE KEY' block where a 'PUBLIC KEY' is expected (export one with `openssl pkey -pubout`)"},
      {good_pem + read_file(maker_.make("rsa1024").public_pem),
       "key 2 is an RSA key of 1024 bits (at least 2048 needed)"},
      {read_file(maker_.make("ec384").public_pem),
       "key 1 is an EC key on the curve secp384r1 (only P-256 is accepted)"},
      {read_file(maker_.make("ed25519").public_pem),
       "key 1 is a key of type ED25519 (only ECDSA P-256 and RSA are accepted)"},
      {base64_broken, "key 1: not a well-formed PEM block"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "key 1: the PUBLIC KEY block does not decode"},
  };
  for (const auto& [pem, message] : cases) {
    SCOPED_TRACE(message);
    const auto keys = SigningKeys::from_pem(pem);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().one_line(), message);
  }
}

TEST_F(Signatures, TheSettingAddsKeysToTheCompiledInOnes) {
  const KeyPair built_in = maker_.make("ec"), extra = maker_.make("rsa");
  const std::string built_in_pem = read_file(built_in.public_pem);
  const std::string extra_file = maker_.key_file({extra}).string();

  struct Case {
    std::string compiled_in;
    std::optional<std::string> setting;
    size_t keys;
  };
  const Case cases[] = {
      {"", std::nullopt, 0},          // nothing configured: no check
      {"", "", 0},                     // an empty setting counts as unset
      {built_in_pem, std::nullopt, 1},  // the build alone decides
      {built_in_pem, "", 1},            // and an empty setting cannot turn it off
      {"", extra_file, 1},
      {built_in_pem, extra_file, 2},
  };
  for (const auto& c : cases) {
    auto keys = signing_keys_from(c.compiled_in, c.setting);
    ASSERT_TRUE(keys) << keys.error().one_line();
    EXPECT_EQ(keys->size(), c.keys);
  }

  // With both, a signature by either key passes.
  auto both = signing_keys_from(built_in_pem, extra_file);
  ASSERT_TRUE(both);
  for (const KeyPair* signer : {&built_in, &extra}) {
    EXPECT_TRUE(verify(*both, maker_.sign(*signer, "\x7f" "ELF object"), "\x7f" "ELF object", 3));
  }
}

TEST_F(Signatures, ABadKeyFileFailsNamingIt) {
  const std::string missing = (maker_.file_with("").parent_path() / "nowhere.pem").string();
  const std::string not_pem = maker_.file_with("hello\n").string();
  const std::string folder = maker_.file_with("").parent_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {missing, "load firmware signing keys from " + missing + ": No such file or directory (os error 2)"},
      {not_pem, "load firmware signing keys from " + not_pem +
                    ": no PUBLIC KEY block found (not a PEM file of public keys)"},
      {folder, "load firmware signing keys from " + folder + ": Is a directory (os error 21)"},
  };
  for (const auto& [setting, message] : cases) {
    const auto keys = signing_keys_from(read_file(maker_.make("ec").public_pem), setting);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().one_line(), message);
  }
  const auto bad_built_in = signing_keys_from("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", {});
  ASSERT_FALSE(bad_built_in);
  EXPECT_EQ(bad_built_in.error().one_line(),
            "load firmware signing keys from the compiled-in keys: key 1: the PUBLIC KEY block does not decode");
}

}  // namespace
}  // namespace nuvek
