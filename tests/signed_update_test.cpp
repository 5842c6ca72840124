// Trusting what gets installed, end to end: the built program against a real
// HTTPS server on loopback, keys and signatures made by the openssl tool, and
// the sudo/systemctl stand-ins. Signed objects install; anything else leaves
// the device exactly as it was. Credentials in a base URL are used and never
// shown.
#include <gtest/gtest.h>

#include "support/grpc_client.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/signing_keys.h"
#include "support/stand_ins.h"

namespace nuvek::testing {
namespace {

class SignedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HttpsServer::pki_dir().empty()) GTEST_SKIP() << "this build has no test CA compiled in";
    if (!openssl_available()) GTEST_SKIP() << "the openssl tool is not installed";
    server_ = std::make_unique<HttpsServer>();
    bin_ = tmp_ / "bin";
  }

  std::string object_path(const std::string& binary) const { return "/Nuvek/" + binary + "-latest.firmware"; }
  std::string object_url(const std::string& binary) const { return server_->url(object_path(binary)); }

  // Serves `object` and, when given, its signature file.
  void serve(const std::string& binary, const Route& object, const std::optional<Route>& signature) {
    server_->set_route(object_path(binary), object);
    if (signature) server_->set_route(object_path(binary) + ".sig", *signature);
  }

  RunResult update(const std::vector<std::string>& args, const EnvEdits& extra) const {
    EnvEdits env = stand_ins_.env();
    env["DRAVIX_BIN_DIR"] = bin_.string();
    env["NUVEK_FIRMWARE_BASE_URL"] = server_->url("/Nuvek/");
    env["NUVEK_EDGE_UPDATER_PROGRESS_JSONL"] = std::nullopt;
    env["NUVEK_FIRMWARE_PUBKEY"] = std::nullopt;
    for (const auto& [name, value] : extra) env[name] = value;
    return run_updater(args, env);
  }

  std::vector<std::string> requested_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : server_->requests()) paths.push_back(request.path);
    return paths;
  }

  void install_old_build() {
    std::filesystem::create_directories(bin_);
    write_file(bin_ / "map-daemon", "old build");
    std::filesystem::permissions(bin_ / "map-daemon", std::filesystem::perms(0750));
  }
  void expect_old_build_untouched() {
    EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"map-daemon"});  // no staging file either
    EXPECT_EQ(read_file(bin_ / "map-daemon"), "old build");
    EXPECT_EQ(file_mode(bin_ / "map-daemon"), 0750u);
    EXPECT_EQ(stand_ins_.calls(), std::vector<std::string>{});
  }

  TempDir tmp_;
  StandIns stand_ins_;
  SigningKeyMaker keys_;
  std::unique_ptr<HttpsServer> server_;
  std::filesystem::path bin_;
};

TEST_F(SignedUpdate, ObjectsSignedByATrustedKeyInstall) {
  const KeyPair ec = keys_.make("ec"), rsa = keys_.make("rsa");
  struct Case {
    std::string name;
    const KeyPair* signer;
    std::vector<KeyPair> trusted;
  };
  const Case cases[] = {
      {"ECDSA P-256", &ec, {ec}},
      {"RSA 2048", &rsa, {rsa}},
      {"the second key of the file", &rsa, {ec, rsa}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string firmware = elf_body("map-daemon signed with " + c.name);
    serve("map-daemon", Route{.body = firmware}, Route{.body = keys_.sign(*c.signer, firmware)});
    const size_t requests_before = server_->requests().size();

    const RunResult run = update({"--binary", "map-daemon"}, {{"NUVEK_FIRMWARE_PUBKEY", keys_.key_file(c.trusted).string()}});

    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("'map-daemon' updated successfully\n"), std::string::npos) << run.out;
    EXPECT_EQ(read_file(bin_ / "map-daemon"), firmware);
    EXPECT_EQ(file_mode(bin_ / "map-daemon"), 0755u);
    EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"map-daemon"});
    // The signature first, then the object, each once.
    const std::vector<std::string> paths = requested_paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(requests_before), paths.end()),
              (std::vector<std::string>{object_path("map-daemon") + ".sig", object_path("map-daemon")}));
  }
}

TEST_F(SignedUpdate, AnythingElseIsRefusedBeforeTheServiceIsTouched) {
  const KeyPair trusted = keys_.make("ec"), stranger = keys_.make("ec");
  const std::string key_file = keys_.key_file({trusted}).string();
  const std::string firmware = elf_body(std::string(300'000, 'f'));
  const std::string signature = keys_.sign(trusted, firmware);
  std::string tampered = firmware;
  tampered[150'000] = 'F';
  const std::string url = object_url("map-daemon");
  const std::string failed = "signature check failed for " + url + ": ";
  const std::string mismatch = failed + "the signature does not match the object under any trusted key";

  struct Case {
    std::string name;
    Route object;
    std::optional<Route> signature;
    std::string error;                 // the whole line
    bool object_requested = true;      // or refused before the object is fetched
  };
  const Case cases[] = {
      {"tampered object", Route{.body = tampered}, Route{.body = signature}, mismatch},
      {"signed by another key", Route{.body = firmware}, Route{.body = keys_.sign(stranger, firmware)}, mismatch},
      {"no signature file", Route{.body = firmware}, std::nullopt,
       failed + "HTTP 404 Not Found for " + url + ".sig", false},
      {"oversized signature file", Route{.body = firmware}, Route{.body = signature + std::string(65'536, ' ')},
       failed + url + ".sig is larger than 65536 bytes", false},
      {"empty signature file", Route{.body = firmware}, Route{.body = ""}, failed + "empty signature", false},
      {"signature of the whole object, body cut off", Route{.body = firmware, .drop_after = 100'000},
       Route{.body = signature}, "reading response body: "},
  };
  install_old_build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("map-daemon", c.object, c.signature);
    if (!c.signature) server_->set_route(object_path("map-daemon") + ".sig", Route{.status = 404});
    const size_t requests_before = server_->requests().size();

    const RunResult run = update({"--binary", "map-daemon"}, {{"NUVEK_FIRMWARE_PUBKEY", key_file}});

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_EQ(run.out,
              "Planned 1 binary update(s)\n"
              "nuvek-edge-updater: [1/1] updating 'map-daemon' \u2026\n"
              "Downloading " + url + "\n");
    expect_old_build_untouched();
    EXPECT_EQ(server_->requests().size() - requests_before, c.object_requested ? 2u : 1u);
  }
}

TEST_F(SignedUpdate, ABadKeyFileStopsTheRunBeforeAnyRequest) {
  const std::string missing = (tmp_ / "missing.pem").string();
  const std::string not_pem = keys_.file_with("ssh-ed25519 AAAAC3Nz operator@laptop\n").string();
  const std::string private_key = keys_.make("ec").private_pem.string();
  const std::string weak = keys_.key_file({keys_.make("rsa1024")}).string();
  const std::pair<std::string, std::string> cases[] = {
      {missing, "No such file or directory (os error 2)"},
      {not_pem, "no PUBLIC KEY block found (not a PEM file of public keys)"},
      {private_key,
       "key 1: a 'PRIVATE KEY' block where a 'PUBLIC KEY' is expected (export one with `openssl pkey -pubout`)"},
      {weak, "key 1 is an RSA key of 1024 bits (at least 2048 needed)"},
  };
  serve("map-daemon", Route{.body = elf_body()}, Route{.body = "whatever"});
  install_old_build();
  for (const auto& [file, cause] : cases) {
    SCOPED_TRACE(file);
    const RunResult run = update({"--binary", "map-daemon"}, {{"NUVEK_FIRMWARE_PUBKEY", file}});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "load firmware signing keys from " + file + ": " + cause + "\n");
    expect_old_build_untouched();

    // The server mode refuses to start, in the report form.
    EnvEdits env = stand_ins_.env();
    env["NUVEK_FIRMWARE_PUBKEY"] = file;
    env["NUVEK_EDGE_UPDATER_GRPC_ADDR"] = "127.0.0.1:" + std::to_string(free_loopback_port());
    const RunResult server = run_program({updater_path().string()}, env, std::chrono::seconds(20));
    EXPECT_EQ(server.exit_status, 1);
    EXPECT_EQ(server.out, "");  // no banner: it never listened
    EXPECT_EQ(server.err, "Error: load firmware signing keys from " + file + "\n\nCaused by:\n    " + cause + "\n");
  }
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST_F(SignedUpdate, WithoutKeysNoSignatureIsAskedFor) {
  const std::string firmware = elf_body("unsigned");
  serve("map-daemon", Route{.body = firmware}, std::nullopt);
  for (const std::optional<std::string>& setting : std::initializer_list<std::optional<std::string>>{std::nullopt, ""}) {
    const RunResult run = update({"--binary", "map-daemon"}, {{"NUVEK_FIRMWARE_PUBKEY", setting}});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(read_file(bin_ / "map-daemon"), firmware);
  }
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{object_path("map-daemon"), object_path("map-daemon")}));
}

// Credentials in the base URL: sent to the server as basic authentication,
// written as *** wherever the URL is shown.
TEST_F(SignedUpdate, APasswordInTheBaseUrlIsUsedButNeverShown) {
  const KeyPair key = keys_.make("ec");
  const std::string key_file = keys_.key_file({key}).string();
  const std::string firmware = elf_body("private build");
  const std::string port = std::to_string(server_->port());
  const std::string base = "https://fw:s3cret@127.0.0.1:" + port + "/Nuvek/";
  const std::string shown = "https://fw:***@127.0.0.1:" + port + "/Nuvek/";
  const auto protected_route = [](Route route) {
    route.basic_auth = "fw:s3cret";
    return route;
  };
  serve("map-prefill", protected_route(Route{.body = firmware}), protected_route(Route{.body = keys_.sign(key, firmware)}));
  serve("map-daemon", protected_route(Route{.body = firmware}), std::nullopt);  // no signature
  serve("task-engine", protected_route(Route{.status = 404, .body = "missing"}), std::nullopt);

  struct Case {
    std::string binary, base_url;
    std::optional<std::string> keys;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"map-prefill", base, key_file, ""},
      {"map-prefill", base, std::nullopt, ""},
      {"task-engine", base, std::nullopt, "HTTP 404 Not Found for " + shown + "task-engine-latest.firmware"},
      {"map-daemon", base, key_file,
       "signature check failed for " + shown + "map-daemon-latest.firmware: HTTP 404 Not Found for " + shown +
           "map-daemon-latest.firmware.sig"},
      {"map-prefill", "https://fw:wrong@127.0.0.1:" + port + "/Nuvek/", std::nullopt,
       "HTTP 401 Unauthorized for " + shown + "map-prefill-latest.firmware"},
      {"map-prefill", "https://fw:s3cret@127.0.0.1:1/Nuvek/", std::nullopt,
       "HTTP GET https://fw:***@127.0.0.1:1/Nuvek/map-prefill-latest.firmware: "},
      // A value that does not parse is quoted as given.
      {"map-prefill", "https://fw:s3cret@/Nuvek/", std::nullopt, "Invalid base_url 'https://fw:s3cret@/Nuvek/': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary + " from " + c.base_url);
    const RunResult run = update({"--binary", c.binary, "--base-url", c.base_url}, {{"NUVEK_FIRMWARE_PUBKEY", c.keys}});
    if (c.error.empty()) {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_NE(run.out.find("Downloading " + shown + c.binary + "-latest.firmware\n"), std::string::npos) << run.out;
      EXPECT_EQ(read_file(bin_ / c.binary), firmware);
    } else {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    }
    if (c.base_url != "https://fw:s3cret@/Nuvek/") {
      EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
    }
  }
  // The server received the credentials with every request that reached it.
  const std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().headers.at("authorization"), "Basic Znc6czNjcmV0");  // fw:s3cret
}

TEST_F(SignedUpdate, TheServerChecksEveryUpdateItRuns) {
  const KeyPair trusted = keys_.make("rsa"), stranger = keys_.make("rsa");
  const std::string daemon = elf_body("signed map-daemon"), planner = elf_body("trip-planner by someone else");
  serve("map-daemon", Route{.body = daemon}, Route{.body = keys_.sign(trusted, daemon)});
  serve("trip-planner", Route{.body = planner}, Route{.body = keys_.sign(stranger, planner)});
  const std::string address = "127.0.0.1:" + std::to_string(free_loopback_port());
  EnvEdits env = stand_ins_.env();
  env["NUVEK_EDGE_UPDATER_GRPC_ADDR"] = address;
  env["DRAVIX_BIN_DIR"] = bin_.string();
  env["NUVEK_FIRMWARE_BASE_URL"] = server_->url("/Nuvek/");
  env["NUVEK_FIRMWARE_PUBKEY"] = keys_.key_file({trusted}).string();
  ServerProcess updater(env);
  ASSERT_EQ(updater.banner(), "nuvek-edge-updater gRPC listening on http://" + address);
  UpdaterClient client(address);

  const UpdateStreamResult signed_run = client.run_update(update_request("map-daemon"));
  ASSERT_FALSE(signed_run.messages.empty());
  EXPECT_TRUE(signed_run.messages.back().success()) << signed_run.messages.back().message();
  EXPECT_EQ(read_file(bin_ / "map-daemon"), daemon);

  const UpdateStreamResult refused = client.run_update(update_request("trip-planner"));
  EXPECT_EQ(refused.status.code, grpc::StatusCode::OK);
  ASSERT_FALSE(refused.messages.empty());
  const auto& last = refused.messages.back();
  EXPECT_EQ(last.kind(), 3);
  EXPECT_FALSE(last.success());
  EXPECT_EQ(last.exit_code(), 1);
  EXPECT_EQ(last.message(), "signature check failed for " + object_url("trip-planner") +
                                ": the signature does not match the object under any trusted key");
  EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"map-daemon"});
  EXPECT_EQ(updater.stderr_text(), "");
}

}  // namespace
}  // namespace nuvek::testing
