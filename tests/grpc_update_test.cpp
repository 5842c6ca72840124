// RunUpdate end to end: the built program in server mode against a real
// HTTPS server on loopback and the sudo/systemctl stand-ins, followed message
// by message as the HMI sees it, and on disk as the device ends up.
#include <csignal>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "support/grpc_client.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/stand_ins.h"

namespace nuvek::testing {

using nuvek_edge_updater::GetHealthResponse;
using nuvek_edge_updater::RunUpdateProgress;
namespace {

using namespace std::chrono_literals;

const std::string kStarted = "Starting edge update\u2026";

// What one stream message says, field by field, for readable comparisons.
struct Message {
  int32_t kind = 0, step = 0, steps = 0;
  std::string binary, phase, message, log_line;
  bool success = false;
  int32_t exit_code = 0;
  std::string log;

  bool operator==(const Message&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Message& m) {
    return out << "{kind " << m.kind << ", step " << m.step << "/" << m.steps << ", binary '" << m.binary
               << "', phase '" << m.phase << "', message '" << m.message << "', log_line '" << m.log_line
               << "', success " << m.success << ", exit_code " << m.exit_code << ", log " << m.log.size()
               << " bytes}";
  }
};

// Staging names carry the milliseconds of the run.
std::string normalised(const std::string& text) {
  return std::regex_replace(text, std::regex("\\.tmp\\.[0-9]+"), ".tmp.<ms>");
}

std::vector<Message> messages_of(const UpdateStreamResult& result) {
  std::vector<Message> out;
  for (const auto& m : result.messages) {
    out.push_back({m.kind(), m.step(), m.steps(), m.binary(), normalised(m.phase()), normalised(m.message()),
                   normalised(m.log_line()), m.success(), m.exit_code(), normalised(m.log())});
  }
  return out;
}

Message progress(int32_t step, int32_t steps, std::string binary, std::string phase, std::string type,
                 std::string message) {
  Message out;
  out.kind = 2;
  out.step = step;
  out.steps = steps;
  out.binary = std::move(binary);
  out.phase = std::move(phase);
  out.log_line = "[" + type + "] " + message;
  out.message = std::move(message);
  return out;
}

Route body(const std::string& bytes) {
  Route route;
  route.body = bytes;
  return route;
}

Route status(int code) {
  Route route;
  route.status = code;
  route.body = "missing";
  return route;
}

SystemctlAnswer slow(double seconds) {
  SystemctlAnswer answer;
  answer.sleep_seconds = seconds;
  return answer;
}

Message started() {
  Message out;
  out.kind = 1;
  out.message = kStarted;
  return out;
}

Message finished(std::string message, bool success, int32_t exit_code, std::string log) {
  Message out;
  out.kind = 3;
  out.message = std::move(message);
  out.success = success;
  out.exit_code = exit_code;
  out.log = std::move(log);
  return out;
}

class UpdateOverGrpc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HttpsServer::pki_dir().empty()) GTEST_SKIP() << "this build has no test CA compiled in";
    https_ = std::make_unique<HttpsServer>();
    bin_ = tmp_ / "bin";
    address_ = "127.0.0.1:" + std::to_string(free_loopback_port());
    EnvEdits env = stand_ins_.env();
    env["NUVEK_EDGE_UPDATER_GRPC_ADDR"] = address_;
    env["DRAVIX_BIN_DIR"] = bin_.string();
    env["NUVEK_FIRMWARE_BASE_URL"] = https_->url("/Nuvek/");
    env_ = env;
    server_ = std::make_unique<ServerProcess>(env);
    ASSERT_EQ(server_->banner(), "nuvek-edge-updater gRPC listening on http://" + address_);
    client_ = std::make_unique<UpdaterClient>(address_);
  }

  void TearDown() override {
    if (!server_) return;
    EXPECT_TRUE(server_->running());
    EXPECT_EQ(server_->stderr_text(), "");
  }

  std::string object_url(const std::string& binary) const {
    return https_->url("/Nuvek/" + binary + "-latest.firmware");
  }
  void serve(const std::string& binary, const Route& route) {
    https_->set_route("/Nuvek/" + binary + "-latest.firmware", route);
  }

  TempDir tmp_;
  StandIns stand_ins_;
  std::unique_ptr<HttpsServer> https_;
  std::filesystem::path bin_;
  std::string address_;
  EnvEdits env_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<UpdaterClient> client_;
};

TEST_F(UpdateOverGrpc, StreamsATwoBinaryUpdateMessageByMessage) {
  const std::string daemon = elf_body("new map-daemon"), finder = elf_body("new nuvek-finder");
  serve("map-daemon", body(daemon));
  serve("nuvek-finder", body(finder));
  std::filesystem::create_directories(bin_);
  write_file(bin_ / "map-daemon", "old build");

  const UpdateStreamResult result = client_->run_update(update_request("map-daemon, nuvek-finder"));

  const std::string b = bin_.string();
  const auto unit_steps = [&](int step, const std::string& binary, const std::string& body) {
    const std::string staged = b + "/" + binary + ".tmp.<ms>";
    return std::vector<Message>{
        progress(step, 2, binary, "start", "step", "nuvek-edge-updater: [" + std::to_string(step) + "/2] updating '" + binary + "' \u2026"),
        progress(0, 0, binary, "download", "phase", "Downloading " + object_url(binary)),
        progress(0, 0, binary, "stage", "phase", "Staged " + std::to_string(body.size()) + " bytes to " + staged),
        progress(0, 0, binary, "systemd_stop", "phase", "Stopping " + binary + ".service (sudo -n + timeout)"),
        progress(0, 0, binary, "install", "phase", "Install " + staged + " -> " + b + "/" + binary),
        progress(0, 0, binary, "systemd_start", "phase", "Starting " + binary + ".service (sudo -n + timeout)"),
        progress(0, 0, binary, "done_target", "phase", "'" + binary + "' updated successfully"),
    };
  };
  const auto text_lines = [&](const std::string& binary, const std::string& body) {
    const std::string staged = b + "/" + binary + ".tmp.<ms>";
    return "Downloading " + object_url(binary) + "\n" +
           "Staged " + std::to_string(body.size()) + " bytes to " + staged + "\n" +
           "systemctl stop " + binary + ".service (sudo -n; may take up to ~3 min)\n" +
           "Installing " + staged + " -> " + b + "/" + binary + "\n" +
           "systemctl start " + binary + ".service (sudo -n; may take up to ~3 min)\n" +
           "nuvek-edge-updater: '" + binary + "' updated successfully\n";
  };
  std::vector<Message> want = {started(),
                               progress(0, 2, "", "plan", "plan", "Planned 2 binary update(s)")};
  for (const auto& m : unit_steps(1, "map-daemon", daemon)) want.push_back(m);
  for (const auto& m : unit_steps(2, "nuvek-finder", finder)) want.push_back(m);
  want.push_back(progress(0, 0, "", "all_done", "phase", "All 2 targets finished successfully"));
  want.push_back(finished("nuvek-edge-updater finished successfully", true, 0,
                          "Planned 2 binary update(s)\n"
                          "nuvek-edge-updater: [1/2] updating 'map-daemon' \u2026\n" +
                              text_lines("map-daemon", daemon) +
                              "nuvek-edge-updater: [2/2] updating 'nuvek-finder' \u2026\n" +
                              text_lines("nuvek-finder", finder) + "All 2 targets finished successfully\n"));

  EXPECT_EQ(result.status.code, grpc::StatusCode::OK) << result.status.message;
  EXPECT_EQ(result.status.message, "");
  const std::vector<Message> got = messages_of(result);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "message " << i;
  EXPECT_EQ(got.back().log, want.back().log);

  EXPECT_EQ(read_file(bin_ / "map-daemon"), daemon);
  EXPECT_EQ(read_file(bin_ / "nuvek-finder"), finder);
  EXPECT_EQ(file_mode(bin_ / "map-daemon"), 0755u);
  EXPECT_EQ(file_mode(bin_ / "nuvek-finder"), 0755u);
  EXPECT_EQ(list_dir(bin_), (std::vector<std::string>{"map-daemon", "nuvek-finder"}));
  EXPECT_EQ(stand_ins_.calls(), (std::vector<std::string>{
                                    "sudo -n systemctl stop map-daemon.service",
                                    "systemctl stop map-daemon.service",
                                    "sudo -n systemctl start map-daemon.service",
                                    "systemctl start map-daemon.service",
                                    "sudo -n systemctl stop nuvek-finder.service",
                                    "systemctl stop nuvek-finder.service",
                                    "sudo -n systemctl start nuvek-finder.service",
                                    "systemctl start nuvek-finder.service",
                                }));
}

TEST_F(UpdateOverGrpc, AFailingPlanEndsWithItsErrorAndTheLogUpToTheFailure) {
  const std::string prefill = elf_body("new map-prefill");
  serve("map-prefill", body(prefill));
  serve("trip-planner", status(404));

  const UpdateStreamResult result = client_->run_update(update_request("map-prefill,trip-planner,map-daemon"));

  EXPECT_EQ(result.status.code, grpc::StatusCode::OK) << result.status.message;
  const std::vector<Message> got = messages_of(result);
  ASSERT_FALSE(got.empty());
  // Nothing of the third binary: the plan stopped at the second.
  for (const auto& m : got) EXPECT_NE(m.binary, "map-daemon");
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 2], progress(0, 0, "trip-planner", "download", "phase",
                                          "Downloading " + object_url("trip-planner")));
  const Message& last = got.back();
  EXPECT_EQ(last.kind, 3);
  EXPECT_FALSE(last.success);
  EXPECT_EQ(last.exit_code, 1);
  EXPECT_EQ(last.message, "HTTP 404 Not Found for " + object_url("trip-planner"));
  const std::string b = bin_.string();
  EXPECT_EQ(last.log, "Planned 3 binary update(s)\n"
                      "nuvek-edge-updater: [1/3] updating 'map-prefill' \u2026\n"
                      "Downloading " + object_url("map-prefill") + "\n"
                      "Staged " + std::to_string(prefill.size()) + " bytes to " + b + "/map-prefill.tmp.<ms>\n"
                      "No systemd unit for this binary; replacing file only\n"
                      "Installing " + b + "/map-prefill.tmp.<ms> -> " + b + "/map-prefill\n"
                      "nuvek-edge-updater: 'map-prefill' updated successfully\n"
                      "nuvek-edge-updater: [2/3] updating 'trip-planner' \u2026\n"
                      "Downloading " + object_url("trip-planner") + "\n");

  // The same failure as the one-shot mode reports it.
  const RunResult one_shot = run_updater({"--binary", "trip-planner"}, env_);
  EXPECT_EQ(one_shot.err, last.message + "\n");
}

TEST_F(UpdateOverGrpc, TheBaseUrlFieldOverridesTheDevicesUnlessBlank) {
  serve("trip-planner", body(elf_body()));
  const UpdateStreamResult blank = client_->run_update(update_request("trip-planner", "CONFIRM", "   "));
  ASSERT_FALSE(blank.messages.empty());
  EXPECT_TRUE(blank.messages.back().success()) << blank.messages.back().message();

  const UpdateStreamResult plain_http =
      client_->run_update(update_request("trip-planner", "CONFIRM", "http://127.0.0.1:1/Nuvek/"));
  EXPECT_EQ(plain_http.status.code, grpc::StatusCode::OK);
  const std::vector<Message> got = messages_of(plain_http);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].kind, 1);
  EXPECT_EQ(got[1].phase, "plan");
  EXPECT_EQ(got[2].phase, "start");
  EXPECT_EQ(got[3].kind, 3);
  EXPECT_FALSE(got[3].success);
  EXPECT_EQ(got[3].exit_code, 1);
  const RunResult one_shot = run_updater({"--binary", "trip-planner", "--base-url", "http://127.0.0.1:1/Nuvek/"}, env_);
  EXPECT_EQ(got[3].message + "\n", one_shot.err);
}

TEST_F(UpdateOverGrpc, TheLogIsCutAfter120000Bytes) {
  // The log of a failing download is three lines, the last holding the URL:
  // a path segment of the right length makes it exactly as long as wanted.
  const auto log_with_padding = [&](size_t padding) {
    const std::string base = https_->url("/Nuvek/" + std::string(padding, 'p') + "/");
    const UpdateStreamResult result = client_->run_update(update_request("map-prefill", "CONFIRM", base));
    EXPECT_EQ(result.status.code, grpc::StatusCode::OK);
    if (result.messages.empty()) return RunUpdateProgress();
    return result.messages.back();
  };
  const RunUpdateProgress probe = log_with_padding(1);
  ASSERT_EQ(probe.kind(), 3);
  ASSERT_EQ(probe.exit_code(), 1) << probe.message();
  const size_t fixed = probe.log().size() - 1;

  const RunUpdateProgress exact = log_with_padding(120'000 - fixed);
  ASSERT_EQ(exact.exit_code(), 1) << exact.message();
  EXPECT_EQ(exact.log().size(), 120'000u);
  EXPECT_TRUE(exact.log().ends_with("map-prefill-latest.firmware\n"));
  EXPECT_TRUE(exact.log().starts_with("Planned 1 binary update(s)\n"));

  const RunUpdateProgress over = log_with_padding(120'001 - fixed);
  ASSERT_EQ(over.exit_code(), 1) << over.message();
  EXPECT_EQ(over.log().size(), 120'017u);
  // The same log with one more padding byte: all but its final line feed, then the marker.
  std::string whole = exact.log();
  whole.insert(whole.find("/Nuvek/p") + 7, "p");
  ASSERT_EQ(whole.size(), 120'001u);
  EXPECT_TRUE(over.log() == whole.substr(0, 120'000) + "\n\u2026 (truncated)\n");
  EXPECT_TRUE(over.log().ends_with("map-prefill-latest.firmware\n\u2026 (truncated)\n"));
  // Only the log is cut: the message names the whole URL.
  EXPECT_NE(over.message().find(std::string(120'001 - fixed, 'p')), std::string::npos);
}

TEST_F(UpdateOverGrpc, AClientThatCancelsAfterTheFirstMessageNeverStopsTheUpdate) {
  const std::string daemon = elf_body("new map-daemon");
  serve("map-daemon", body(daemon));
  stand_ins_.answer("stop", slow(1.5));
  {
    grpc::ClientContext context;
    prepare_call(context);
    auto reader = client_->stub().RunUpdate(&context, update_request("map-daemon"));
    RunUpdateProgress first;
    ASSERT_TRUE(reader->Read(&first));
    EXPECT_EQ(first.kind(), 1);
    EXPECT_EQ(first.message(), kStarted);
    context.TryCancel();
    for (RunUpdateProgress more; reader->Read(&more);) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The client is gone; on the device the update runs to its end.
  ASSERT_TRUE(stand_ins_.wait_for_call("systemctl start map-daemon.service", 60s));
  EXPECT_EQ(read_file(bin_ / "map-daemon"), daemon);
  EXPECT_EQ(file_mode(bin_ / "map-daemon"), 0755u);
  EXPECT_EQ(stand_ins_.calls(), (std::vector<std::string>{
                                    "sudo -n systemctl stop map-daemon.service",
                                    "systemctl stop map-daemon.service",
                                    "sudo -n systemctl start map-daemon.service",
                                    "systemctl start map-daemon.service",
                                }));
  // A later call waits for it to let go of the install directory, then runs.
  const UpdateStreamResult later = client_->run_update(update_request("map-daemon"));
  ASSERT_FALSE(later.messages.empty());
  EXPECT_TRUE(later.messages.back().success()) << later.messages.back().message();
}

TEST_F(UpdateOverGrpc, HealthIsAnsweredAtOnceWhileAnUpdateRuns) {
  serve("map-daemon", body(elf_body()));
  stand_ins_.answer("stop", slow(3));
  grpc::ClientContext context;
  prepare_call(context);
  auto reader = client_->stub().RunUpdate(&context, update_request("map-daemon"));
  RunUpdateProgress message;
  while (reader->Read(&message) && message.phase() != "systemd_stop") {
  }
  ASSERT_EQ(message.phase(), "systemd_stop");

  // The update is inside `systemctl stop` for three seconds.
  for (int i = 0; i < 5; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    GetHealthResponse health;
    EXPECT_EQ(client_->get_health(health, 2s).code, grpc::StatusCode::OK);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_EQ(health.service(), "nuvek-edge-updater gRPC");
  }
  std::vector<RunUpdateProgress> rest;
  while (reader->Read(&message)) rest.push_back(message);
  EXPECT_TRUE(reader->Finish().ok());
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().kind(), 3);
  EXPECT_TRUE(rest.back().success());
}

TEST_F(UpdateOverGrpc, TwoCallsOnTheSameBinaryRunOneAfterTheOtherWithTheirOwnStreams) {
  const std::string firmware = elf_body("new map-daemon");
  serve("map-daemon", body(firmware));
  stand_ins_.answer("stop", slow(0.5));
  const auto run = [this] { return UpdaterClient(address_).run_update(update_request("map-daemon")); };
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  for (auto* call : {&first, &second}) {
    const UpdateStreamResult result = call->get();
    EXPECT_EQ(result.status.code, grpc::StatusCode::OK);
    const std::vector<Message> got = messages_of(result);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got.front().kind, 1);
    EXPECT_EQ(got.back().kind, 3);
    EXPECT_TRUE(got.back().success);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Message& m) { return m.kind == 3; }), 1);
  }
  // Never two stops in a row: the second run waited for the first.
  EXPECT_EQ(stand_ins_.calls(), (std::vector<std::string>{
                                    "sudo -n systemctl stop map-daemon.service",
                                    "systemctl stop map-daemon.service",
                                    "sudo -n systemctl start map-daemon.service",
                                    "systemctl start map-daemon.service",
                                    "sudo -n systemctl stop map-daemon.service",
                                    "systemctl stop map-daemon.service",
                                    "sudo -n systemctl start map-daemon.service",
                                    "systemctl start map-daemon.service",
                                }));
  EXPECT_EQ(read_file(bin_ / "map-daemon"), firmware);
}

TEST_F(UpdateOverGrpc, ARefusedRequestTouchesNothing) {
  serve("map-daemon", body(elf_body()));
  std::filesystem::create_directories(bin_);
  write_file(bin_ / "map-daemon", "old build");
  for (const auto& request : {update_request("map-daemon", "CONFIRMED"), update_request("", "CONFIRM"),
                              update_request("map-daemon,no-such", "CONFIRM")}) {
    const UpdateStreamResult result = client_->run_update(request);
    EXPECT_EQ(result.status.code, grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(result.messages.empty());
  }
  EXPECT_TRUE(https_->requests().empty());
  EXPECT_TRUE(stand_ins_.calls().empty());
  EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"map-daemon"});
  EXPECT_EQ(read_file(bin_ / "map-daemon"), "old build");
}

// SIGTERM (systemd stopping the updater's own service) while a unit is down:
// the binary is finished, the stream gets its finished message saying the
// run was interrupted, and the server then exits with status 0.
TEST_F(UpdateOverGrpc, AStopSignalWhileAUnitIsDownEndsTheServerAfterTheFinishedMessage) {
  serve("map-daemon", body(elf_body("new map-daemon")));
  serve("nuvek-finder", body(elf_body("new nuvek-finder")));
  stand_ins_.answer("stop", slow(1.5));
  auto call = std::async(std::launch::async, [this] { return client_->run_update(update_request("map-daemon,nuvek-finder")); });
  ASSERT_TRUE(stand_ins_.wait_for_call("systemctl stop map-daemon.service", 60s));
  server_->signal(SIGTERM);

  const UpdateStreamResult result = call.get();
  EXPECT_EQ(result.status.code, grpc::StatusCode::OK) << result.status.message;
  const std::vector<Message> got = messages_of(result);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], progress(0, 0, "map-daemon", "done_target", "phase", "'map-daemon' updated successfully"));
  const Message& last = got.back();
  EXPECT_EQ(last.kind, 3);
  EXPECT_FALSE(last.success);
  EXPECT_EQ(last.exit_code, 1);
  EXPECT_EQ(last.message, "interrupted by SIGTERM after updating 'map-daemon'; no further binary was updated");
  EXPECT_EQ(server_->wait_for_exit(30s), std::optional<int>(0));
  EXPECT_EQ(server_->stderr_text(), "");
  server_.reset();  // ended as it should: nothing left for TearDown to check

  EXPECT_EQ(read_file(bin_ / "map-daemon"), elf_body("new map-daemon"));
  EXPECT_EQ(file_mode(bin_ / "map-daemon"), 0755u);
  EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"map-daemon"});
  EXPECT_EQ(https_->requests().size(), 1u);
  EXPECT_EQ(stand_ins_.calls(), (std::vector<std::string>{
                                    "sudo -n systemctl stop map-daemon.service", "systemctl stop map-daemon.service",
                                    "sudo -n systemctl start map-daemon.service", "systemctl start map-daemon.service"}));
}

TEST_F(UpdateOverGrpc, AtMostFourCallsWaitBehindTheRunningOneAndHealthIsStillAnswered) {
  const std::string daemon = elf_body("new map-daemon"), planner = elf_body("new trip-planner");
  serve("map-daemon", body(daemon));
  serve("trip-planner", body(planner));
  stand_ins_.hold("stop");

  // An accepted call: its stream is open and its first message has arrived.
  struct OpenCall {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<RunUpdateProgress>> reader;
  };
  const auto open_call = [this](const std::string& binary) {
    auto call = std::make_unique<OpenCall>();
    call->context.set_deadline(std::chrono::system_clock::now() + 120s);
    call->reader = client_->stub().RunUpdate(&call->context, update_request(binary));
    RunUpdateProgress first;
    EXPECT_TRUE(call->reader->Read(&first));
    EXPECT_EQ(first.kind(), 1);
    return call;
  };

  std::vector<std::unique_ptr<OpenCall>> calls;
  calls.push_back(open_call("map-daemon"));
  ASSERT_TRUE(stand_ins_.wait_for_call("systemctl stop map-daemon.service", 60s));
  for (int waiting = 0; waiting < 4; ++waiting) calls.push_back(open_call("trip-planner"));

  // The fifth waiting call is refused at once, and touches nothing.
  const size_t requests_before = https_->requests().size();
  const auto asked = std::chrono::steady_clock::now();
  const UpdateStreamResult refused = client_->run_update(update_request("trip-planner"), 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(refused.status.code, grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.status.message,
            "An update is running and 4 more are waiting for it; try again when they have finished");
  EXPECT_TRUE(refused.messages.empty());
  GetHealthResponse health;
  EXPECT_EQ(client_->get_health(health, 2s).code, grpc::StatusCode::OK);
  EXPECT_TRUE(health.ok());
  EXPECT_EQ(https_->requests().size(), requests_before);

  // Let the running update go on: every accepted call runs in turn.
  stand_ins_.release("stop");
  for (auto& call : calls) {
    RunUpdateProgress message, last;
    while (call->reader->Read(&message)) last = message;
    EXPECT_TRUE(call->reader->Finish().ok());
    EXPECT_EQ(last.kind(), 3);
    EXPECT_TRUE(last.success()) << last.message();
  }
  EXPECT_EQ(read_file(bin_ / "map-daemon"), daemon);
  EXPECT_EQ(read_file(bin_ / "trip-planner"), planner);
  // The line has room again.
  const UpdateStreamResult later = client_->run_update(update_request("trip-planner"));
  EXPECT_EQ(later.status.code, grpc::StatusCode::OK);
  ASSERT_FALSE(later.messages.empty());
  EXPECT_TRUE(later.messages.back().success());
}

TEST_F(UpdateOverGrpc, APasswordInTheRequestsBaseUrlIsNeverStreamed) {
  Route missing = status(404);
  missing.basic_auth = "fw:s3cret";
  serve("trip-planner", missing);
  const std::string port = std::to_string(https_->port());
  const UpdateStreamResult result = client_->run_update(
      update_request("trip-planner", "CONFIRM", "https://fw:s3cret@127.0.0.1:" + port + "/Nuvek/"));
  ASSERT_FALSE(result.messages.empty());
  const std::string shown = "https://fw:***@127.0.0.1:" + port + "/Nuvek/trip-planner-latest.firmware";
  const RunUpdateProgress& last = result.messages.back();
  EXPECT_EQ(last.message(), "HTTP 404 Not Found for " + shown);
  EXPECT_NE(last.log().find("Downloading " + shown + "\n"), std::string::npos) << last.log();
  for (const auto& message : result.messages) EXPECT_EQ(message.DebugString().find("s3cret"), std::string::npos);
  // The request itself carried the credentials.
  ASSERT_EQ(https_->requests().size(), 1u);
  EXPECT_EQ(https_->requests().front().headers.at("authorization"), "Basic Znc6czNjcmV0");
}

}  // namespace
}  // namespace nuvek::testing
