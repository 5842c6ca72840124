/*
 * Builds key pairs, signatures and key files by running the openssl command-line tool on files in
 * one temporary folder. Each file is named from a running counter, so no two calls share a file.
 */
#include "support/signing_keys.h"

#include <map>
#include <stdexcept>

namespace nuvek::testing {
namespace {

// Prefixes the program name and throws with the tool's standard error on a non-zero exit. args
// must not be empty, since its first element names the failing subcommand.
void run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult run = run_program(argv);
  if (run.exit_status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + run.err);
}

}  // namespace

bool openssl_available() { return run_program({"openssl", "version"}).exit_status == 0; }

std::filesystem::path SigningKeyMaker::next_path(const std::string& suffix) {
  // The counter is incremented first, so paths run f1, f2 and so on; make takes two of them, e.g.
  // f1.key.pem and f2.pub.pem.
  return dir_ / ("f" + std::to_string(++count_) + suffix);
}

KeyPair SigningKeyMaker::make(const std::string& kind) {
  static const std::map<std::string, std::vector<std::string>> kGenerate = {
      {"ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
      {"ec384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}},
      {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}},
      {"rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}},
      {"ed25519", {"-algorithm", "ED25519"}},
  };
  KeyPair key{next_path(".key.pem"), next_path(".pub.pem")};
  std::vector<std::string> generate = {"genpkey"};
  // An unknown kind throws std::out_of_range from at before openssl runs, though two names were
  // already used.
  const auto& options = kGenerate.at(kind);
  generate.insert(generate.end(), options.begin(), options.end());
  generate.insert(generate.end(), {"-out", key.private_pem.string()});
  run_openssl(generate);
  run_openssl({"pkey", "-in", key.private_pem.string(), "-pubout", "-out", key.public_pem.string()});
  return key;
}

std::string SigningKeyMaker::sign(const KeyPair& key, const std::string& object) {
  const std::filesystem::path object_path = file_with(object);
  // The object is written to its own .pem file, and the signature lands beside it with .sig
  // appended.
  const std::filesystem::path signature = object_path.string() + ".sig";
  run_openssl({"dgst", "-sha256", "-sign", key.private_pem.string(), "-out", signature.string(), object_path.string()});
  return read_file(signature);
}

std::filesystem::path SigningKeyMaker::key_file(const std::vector<KeyPair>& keys) {
  std::string text;
  for (const auto& key : keys) text += read_file(key.public_pem);
  return file_with(text);
}

std::filesystem::path SigningKeyMaker::file_with(const std::string& text) {
  const std::filesystem::path path = next_path(".pem");
  write_file(path, text);
  return path;
}

}  // namespace nuvek::testing
