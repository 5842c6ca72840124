// Signature and key loading: any text given as trusted keys either loads or
// is refused with a reason; any signature file checked against any object
// (fed in chunks of any sizes) is refused under a key whose private half
// nobody has, and nothing crashes on the way.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "engine/signature.h"
#include "fuzz/fuzz_failure.h"

namespace {

// A P-256 public key whose private key was thrown away after generating it.
constexpr const char* kOrphanKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEbB4Y6hti7KdC28hIeegCA3AfNqaH\n"
    "WiZfj/FxrCG1COuIk7/8vLFCGBfxA6fwcaH1mO2upfPowqvpumzjfY8L7A==\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    const auto keys = nuvek::SigningKeys::from_pem(in.ConsumeRemainingBytesAsString());
    if (keys && keys->empty()) {
      nuvek::fuzzing::fail("loaded a key set without keys");
    }
    return 0;
  }
  static const nuvek::SigningKeys keys = *nuvek::SigningKeys::from_pem(kOrphanKeyPem);
  auto verifier = nuvek::SignatureVerifier::start(keys, in.ConsumeRandomLengthString(nuvek::MAX_SIGNATURE_BYTES));
  if (!verifier) return 0;
  while (in.remaining_bytes() > 0) {
    if (!verifier->update(in.ConsumeRandomLengthString(4096))) return 0;
  }
  if (verifier->finish()) {
    nuvek::fuzzing::fail("a signature nobody could make was accepted");
  }
  return 0;
}
