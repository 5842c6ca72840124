// One-shot updates end to end: the built program against a real HTTPS server
// on loopback and sudo/systemctl stand-ins, checked the way an operator sees
// them: the lines printed, the exit status, and what is left on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

#include "support/https_server.h"
#include "support/process.h"
#include "support/stand_ins.h"

namespace nuvek::testing {
namespace {

// Expected both for a three-byte body and for a shell script, so the check covers both too short
// and wrong content.
const std::string kNotElf = "downloaded file does not look like an ELF binary (wrong URL or corrupt object)";

class OneShotUpdate : public ::testing::Test {
 protected:
  // The same skip as the client tests. bin_ is only a path here; tests that need an existing build
  // create it themselves.
  void SetUp() override {
    if (HttpsServer::pki_dir().empty()) GTEST_SKIP() << "this build has no test CA compiled in";
    server_ = std::make_unique<HttpsServer>();
    bin_ = tmp_ / "bin";
  }

  // Objects live at "<base>/<binary>-latest.firmware", where the base is the /Nuvek/ URL that
  // env() sets.
  std::string object_url(const std::string& binary) const { return server_->url("/Nuvek/" + binary + "-latest.firmware"); }

  void serve(const std::string& binary, Route route) { server_->set_route("/Nuvek/" + binary + "-latest.firmware", route); }
  // Leaves the status at its default, which the successful runs below show to be a 2xx.
  void serve(const std::string& binary, const std::string& body) { serve(binary, Route{.body = body}); }

  EnvEdits env() const {
    EnvEdits env = stand_ins_.env();
    env["DRAVIX_BIN_DIR"] = bin_.string();
    env["NUVEK_FIRMWARE_BASE_URL"] = server_->url("/Nuvek/");
    env["NUVEK_EDGE_UPDATER_PROGRESS_JSONL"] = std::nullopt;
    return env;
  }

  // env() with `extra` on top.
  EnvEdits update_env(const EnvEdits& extra) const {
    EnvEdits edits = env();
    for (const auto& [name, value] : extra) edits[name] = value;
    return edits;
  }

  RunResult update(const std::vector<std::string>& args, EnvEdits extra = {}) const {
    return run_updater(args, update_env(extra));
  }

  // Output with every staging suffix replaced by "<ms>".
  static std::string normalised(const std::string& text) {
    // Staging names end in ".tmp.<digits>" that change every run, so they are replaced before
    // whole outputs are compared.
    return std::regex_replace(text, std::regex("\\.tmp\\.[0-9]+"), ".tmp.<ms>");
  }

  std::vector<std::string> requested_paths() const {
    std::vector<std::string> paths;
    // "METHOD path" in arrival order, so tests can check both which objects were fetched and their
    // sequence.
    for (const auto& request : server_->requests()) paths.push_back(request.method + " " + request.path);
    return paths;
  }

  TempDir tmp_;
  StandIns stand_ins_;
  std::unique_ptr<HttpsServer> server_;
  std::filesystem::path bin_;
};

TEST_F(OneShotUpdate, UpdatesUnitAndFileOnlyBinariesInOrder) {
  const std::string daemon = elf_body("new map-daemon"), prefill = elf_body("new map-prefill");
  serve("map-daemon", daemon);
  serve("map-prefill", prefill);
  std::filesystem::create_directories(bin_);
  write_file(bin_ / "map-daemon", "old build");
  std::filesystem::permissions(bin_ / "map-daemon", std::filesystem::perms(04700));

  const RunResult run = update({"--binary", "map-daemon", "--binary=map-prefill"});

  const std::string b = bin_.string();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // map-daemon goes through stop, install and start. map-prefill has no unit, so it is only
  // downloaded, staged and installed, and the run ends with the "All 2 targets" summary.
  EXPECT_EQ(normalised(run.out),
            "Planned 2 binary update(s)\n"
            "nuvek-edge-updater: [1/2] updating 'map-daemon' \u2026\n"
            "Downloading " + object_url("map-daemon") + "\n"
            "Staged " + std::to_string(daemon.size()) + " bytes to " + b + "/map-daemon.tmp.<ms>\n"
            "systemctl stop map-daemon.service (sudo -n; may take up to ~3 min)\n"
            "Installing " + b + "/map-daemon.tmp.<ms> -> " + b + "/map-daemon\n"
            "systemctl start map-daemon.service (sudo -n; may take up to ~3 min)\n"
            "nuvek-edge-updater: 'map-daemon' updated successfully\n"
            "nuvek-edge-updater: [2/2] updating 'map-prefill' \u2026\n"
            "Downloading " + object_url("map-prefill") + "\n"
            "Staged " + std::to_string(prefill.size()) + " bytes to " + b + "/map-prefill.tmp.<ms>\n"
            "No systemd unit for this binary; replacing file only\n"
            "Installing " + b + "/map-prefill.tmp.<ms> -> " + b + "/map-prefill\n"
            "nuvek-edge-updater: 'map-prefill' updated successfully\n"
            "All 2 targets finished successfully\n");
  // The staging name carries the milliseconds of the run, and the same name
  // is staged and installed.
  std::smatch suffix;
  // Captures the digits of map-daemon's staging name.
  ASSERT_TRUE(std::regex_search(run.out, suffix, std::regex("map-daemon\\.tmp\\.([0-9]+)\n")));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The digits are within 120,000 ms, two minutes, of the current epoch time in milliseconds.
  EXPECT_NEAR(std::stod(suffix[1]), static_cast<double>(now_ms), 120000.0);
  EXPECT_NE(run.out.find("Installing " + b + "/map-daemon.tmp." + suffix[1].str() + " -> "), std::string::npos);

  // Only the installed names remain, because each staging file was renamed into place.
  EXPECT_EQ(list_dir(bin_), (std::vector<std::string>{"map-daemon", "map-prefill"}));
  EXPECT_EQ(read_file(bin_ / "map-daemon"), daemon);
  EXPECT_EQ(read_file(bin_ / "map-prefill"), prefill);
  EXPECT_EQ(file_mode(bin_ / "map-daemon"), 0755u);
  EXPECT_EQ(file_mode(bin_ / "map-prefill"), 0755u);
  // Each systemctl action appears as the sudo -n call, followed by the bare systemctl call
  // recorded after it.
  EXPECT_EQ(stand_ins_.calls(), (std::vector<std::string>{
                                    "sudo -n systemctl stop map-daemon.service",
                                    "systemctl stop map-daemon.service",
                                    "sudo -n systemctl start map-daemon.service",
                                    "systemctl start map-daemon.service",
                                }));
  // One GET per binary and no retry.
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{"GET /Nuvek/map-daemon-latest.firmware",
                                                         "GET /Nuvek/map-prefill-latest.firmware"}));
}

TEST_F(OneShotUpdate, JsonLinesCarryTheSameRunAsEvents) {
  const std::string body = elf_body();
  serve("nuvek-navi-daemon", body);
  // JSON lines are switched on by the exact value "1".
  const RunResult run = update({"--binary", "nuvek-navi-daemon"}, {{"NUVEK_EDGE_UPDATER_PROGRESS_JSONL", "1"}});
  const std::string b = bin_.string();
  const std::string url = object_url("nuvek-navi-daemon");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // One JSON object per line, with keys in alphabetical order. Wording differs from the plain
  // output ("Stopping ... (sudo -n + timeout)"), no "All ... finished" line appears, and
  // nuvek-navi-daemon's unit is nuvek-navi.service.
  EXPECT_EQ(normalised(run.out),
            R"j({"message":"Planned 1 binary update(s)","steps":1,"targets":["nuvek-navi-daemon"],"ty":"plan"})j" "\n"
            R"j({"binary":"nuvek-navi-daemon","message":"nuvek-edge-updater: [1/1] updating 'nuvek-navi-daemon' )j"
            "\u2026" R"j(","phase":"start","step":1,"steps":1,"ty":"step"})j" "\n"
            R"j({"binary":"nuvek-navi-daemon","message":"Downloading )j" + url + R"j(","phase":"download","ty":"phase"})j" "\n"
            R"j({"binary":"nuvek-navi-daemon","message":"Staged )j" + std::to_string(body.size()) + " bytes to " + b +
            R"j(/nuvek-navi-daemon.tmp.<ms>","phase":"stage","ty":"phase"})j" "\n"
            R"j({"binary":"nuvek-navi-daemon","message":"Stopping nuvek-navi.service (sudo -n + timeout)","phase":"systemd_stop","ty":"phase"})j" "\n"
            R"j({"binary":"nuvek-navi-daemon","message":"Install )j" + b + "/nuvek-navi-daemon.tmp.<ms> -> " + b +
            R"j(/nuvek-navi-daemon","phase":"install","ty":"phase"})j" "\n"
            R"j({"binary":"nuvek-navi-daemon","message":"Starting nuvek-navi.service (sudo -n + timeout)","phase":"systemd_start","ty":"phase"})j" "\n"
            R"j({"binary":"nuvek-navi-daemon","message":"'nuvek-navi-daemon' updated successfully","phase":"done_target","ty":"phase"})j" "\n");
  // Stop and start use nuvek-navi.service, the unit name, not the binary name.
  EXPECT_EQ(stand_ins_.calls(), (std::vector<std::string>{
                                    "sudo -n systemctl stop nuvek-navi.service",
                                    "systemctl stop nuvek-navi.service",
                                    "sudo -n systemctl start nuvek-navi.service",
                                    "systemctl start nuvek-navi.service",
                                }));
}

TEST_F(OneShotUpdate, OnlyExactlyOneSwitchesToJsonLines) {
  serve("trip-planner", elf_body());
  // Near misses of "1" (true, 0, empty, a trailing space, a leading zero) all keep plain-text
  // output.
  for (const char* value : {"true", "0", "", "1 ", "01"}) {
    const RunResult run = update({"--binary", "trip-planner"}, {{"NUVEK_EDGE_UPDATER_PROGRESS_JSONL", value}});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("Planned 1 binary update(s)\n")) << value;
  }
}

// Download failures: the run stops after the "download" line, nothing is
// staged, the installed build and its service stay as they were.
TEST_F(OneShotUpdate, DownloadFailuresLeaveTheDeviceUntouched) {
  struct Case {
    std::string name;
    Route route;
    std::string error;  // after "{url}" has been filled in
  };
  const std::string url = object_url("map-daemon");
  // 204 and an empty 200 both fail as "empty body", not as a status error. The last case cuts a 4
  // MiB body after 1 MiB.
  const Case cases[] = {
      {"not found", Route{.status = 404, .body = "missing"}, "HTTP 404 Not Found for " + url},
      {"not modified", Route{.status = 304}, "HTTP 304 Not Modified for " + url},
      {"unknown status", Route{.status = 599, .body = "x"}, "HTTP 599 <unknown status code> for " + url},
      {"no content", Route{.status = 204}, "empty body from " + url},
      {"empty body", Route{.body = ""}, "empty body from " + url},
      {"three bytes", Route{.body = "\x7f" "EL"}, kNotElf},
      {"not an ELF", Route{.body = "#!/bin/sh\necho hi\n"}, kNotElf},
      {"dropped mid-body", Route{.elf_size = 4 << 20, .drop_after = 1 << 20}, "reading response body"},
  };
  std::filesystem::create_directories(bin_);
  write_file(bin_ / "map-daemon", "old build");
  // Mode 0750 is checked after every case, so a failed download must not chmod the old build
  // either.
  std::filesystem::permissions(bin_ / "map-daemon", std::filesystem::perms(0750));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same path and overwrites the previous route. The old build carries
    // over between cases, since no case may change it.
    serve("map-daemon", c.route);
    const RunResult run = update({"--binary", "map-daemon"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out,
              "Planned 1 binary update(s)\n"
              "nuvek-edge-updater: [1/1] updating 'map-daemon' \u2026\n"
              "Downloading " + url + "\n");
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    // The error is one line: its only newline is the last character.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"map-daemon"});
    EXPECT_EQ(read_file(bin_ / "map-daemon"), "old build");
    EXPECT_EQ(file_mode(bin_ / "map-daemon"), 0750u);
  }
  // No case reached systemctl, because stopping comes only after a successful download and
  // staging.
  EXPECT_EQ(stand_ins_.calls(), std::vector<std::string>{});
}

TEST_F(OneShotUpdate, BaseUrlChoiceAndItsRefusals) {
  serve("trip-planner", elf_body());
  const std::string good = server_->url("/Nuvek/");
  struct Case {
    std::optional<std::string> argument;
    std::optional<std::string> environment;
    std::string outcome;  // "ok" or the error line
  };
  // The argument beats the environment, and both are trimmed. A whitespace-only argument falls
  // back to the environment, a missing trailing slash is added, and parse errors quote the trimmed
  // text.
  const Case cases[] = {
      {"  " + good + "\t", "https://127.0.0.1:9/never/", "ok"},
      {"   ", good, "ok"},
      {std::nullopt, " " + good + " ", "ok"},
      {server_->url("/Nuvek"), std::nullopt, "ok"},  // a slash is appended
      {"http://127.0.0.1/Nuvek/", good, "base_url must use https://"},
      {" not a url ", good, "Invalid base_url 'not a url': relative URL without a base"},
      {"https://exa mple/", std::nullopt, "Invalid base_url 'https://exa mple/': invalid domain character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument.value_or("<none>") + " / " + c.environment.value_or("<none>"));
    std::vector<std::string> args = {"--binary", "trip-planner"};
    if (c.argument) args.insert(args.end(), {"--base-url", *c.argument});
    // An environment value of nullopt means the variable is absent for that run.
    const RunResult run = update(args, {{"NUVEK_FIRMWARE_BASE_URL", c.environment}});
    if (c.outcome == "ok") {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_NE(run.out.find("Downloading " + object_url("trip-planner") + "\n"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.err, c.outcome + "\n");
      // Failures come after the step line but before "Downloading", so the base URL is checked
      // when the target starts.
      EXPECT_EQ(run.out, "Planned 1 binary update(s)\nnuvek-edge-updater: [1/1] updating 'trip-planner' \u2026\n");
    }
  }
}

TEST_F(OneShotUpdate, UnreachableServerFailsTheGet) {
  // Nothing answers on loopback port 1 in this test, so the connect fails.
  const RunResult run = update({"--binary", "map-prefill", "--base-url", "https://127.0.0.1:1/Nuvek/"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.err.starts_with("HTTP GET https://127.0.0.1:1/Nuvek/map-prefill-latest.firmware: ")) << run.err;
  // Nothing is left in the install directory after the failed GET.
  EXPECT_EQ(list_dir(bin_), std::vector<std::string>{});
}

TEST_F(OneShotUpdate, FailedStopRemovesTheStagedBuildAndKeepsTheOldOne) {
  struct Case {
    std::string name;
    SystemctlAnswer answer;
    bool refuse_sudo;
    std::string error;
  };
  // The four ways a stop fails: sudo wants a password, the bounded wait runs out (exit 124), the
  // unit refuses (exit 5), and the timeout is killed by signal 9, which is reported as None.
  const Case cases[] = {
      {"sudo wants a password", {}, true,
       "systemctl stop map-daemon.service needs non-interactive sudo for user `pi`. Install "
       "deploy/systemd/nuvek-edge-updater.sudoers as /etc/sudoers.d/nuvek-edge-updater (see deploy-to-pi.ps1). "
       "stderr: sudo: a password is required"},
      {"bounded wait ran out", {.exit_code = 124}, false,
       "systemctl stop map-daemon.service timed out after bounded wait (exit 124). Check: systemctl status "
       "map-daemon.service; journalctl -u map-daemon.service -b -n 80"},
      {"unit refuses", {.exit_code = 5, .stderr_text = "Failed to stop map-daemon.service: Unit not loaded.\n"}, false,
       "systemctl stop map-daemon.service failed: Some(5) stdout= stderr=Failed to stop map-daemon.service: Unit "
       "not loaded."},
      {"timeout killed", {.kill_timeout_with = 9}, false,
       "systemctl stop map-daemon.service failed: None stdout= stderr="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns stand_ins;
    stand_ins.answer("stop", c.answer);
    if (c.refuse_sudo) stand_ins.refuse_sudo();
    // bin_ is shared by the cases, so the old build and its 0700 mode are rewritten each time.
    std::filesystem::create_directories(bin_);
    write_file(bin_ / "map-daemon", "old build");
    std::filesystem::permissions(bin_ / "map-daemon", std::filesystem::perms(0700));
    serve("map-daemon", elf_body());

    EnvEdits edits = stand_ins.env();
    const RunResult run = this->update({"--binary", "map-daemon"}, edits);

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, c.error + "\n");
    EXPECT_TRUE(normalised(run.out).ends_with("systemctl stop map-daemon.service (sudo -n; may take up to ~3 min)\n"));
    // After a failed stop, the staged build is removed and only the old file remains, with its
    // mode unchanged.
    EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"map-daemon"});
    EXPECT_EQ(read_file(bin_ / "map-daemon"), "old build");
    EXPECT_EQ(file_mode(bin_ / "map-daemon"), 0700u);
    // No start of any kind follows a failed stop.
    for (const auto& call : stand_ins.calls()) EXPECT_EQ(call.find("start"), std::string::npos) << call;
  }
}

TEST_F(OneShotUpdate, FailedStartLeavesTheNewBuildInstalledAndExecutable) {
  // A failed start adds a journalctl hint to the error, which a failed stop does not. Here the
  // start fails through the exit code and stderr, not through refuse_sudo.
  const struct {
    SystemctlAnswer answer;
    std::string error;
  } cases[] = {
      {{.exit_code = 1, .stderr_text = "sudo: a password is required\n"},
       "systemctl start task-engine.service needs non-interactive sudo for user `pi`. Install "
       "deploy/systemd/nuvek-edge-updater.sudoers as /etc/sudoers.d/nuvek-edge-updater (see deploy-to-pi.ps1). "
       "stderr: sudo: a password is required. Service logs: journalctl -u task-engine.service -b --no-pager -n 80"},
      {{.exit_code = 3, .stdout_text = "out\n", .stderr_text = "Job failed.\n"},
       "systemctl start task-engine.service failed: Some(3) stdout=out stderr=Job failed.. Service logs: "
       "journalctl -u task-engine.service -b --no-pager -n 80"},
  };
  for (const auto& c : cases) {
    StandIns stand_ins;
    stand_ins.answer("start", c.answer);
    const std::string body = elf_body("fresh task-engine");
    serve("task-engine", body);
    const RunResult run = this->update({"--binary", "task-engine"}, stand_ins.env());
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, c.error + "\n");
    // The new build stays installed with mode 0755 even though its unit did not start; there is no
    // rollback.
    EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"task-engine"});
    EXPECT_EQ(read_file(bin_ / "task-engine"), body);
    EXPECT_EQ(file_mode(bin_ / "task-engine"), 0755u);
  }
}

TEST_F(OneShotUpdate, PlanStopsAtTheFirstFailingTarget) {
  serve("nuvek-finder", elf_body());
  serve("map-daemon", Route{.status = 500, .body = "boom"});
  serve("task-engine", elf_body());
  // The expectations make map-daemon step 2 and fetch nuvek-finder before it, while task-engine is
  // never fetched, so the run order is not the command-line order.
  const RunResult run = update({"--binary", "task-engine,nuvek-finder,map-daemon"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "HTTP 500 Internal Server Error for " + object_url("map-daemon") + "\n");
  EXPECT_TRUE(run.out.starts_with("Planned 3 binary update(s)\n"));
  EXPECT_TRUE(run.out.ends_with("nuvek-edge-updater: [2/3] updating 'map-daemon' \u2026\n"
                                "Downloading " + object_url("map-daemon") + "\n"));
  EXPECT_NE(run.out.find("nuvek-edge-updater: 'nuvek-finder' updated successfully\n"), std::string::npos);
  // A failed run prints no "All ..." summary.
  EXPECT_EQ(run.out.find("All "), std::string::npos);
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{"GET /Nuvek/nuvek-finder-latest.firmware",
                                                         "GET /Nuvek/map-daemon-latest.firmware"}));
  // nuvek-finder, updated before the failure, stays installed.
  EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"nuvek-finder"});
}

TEST_F(OneShotUpdate, UnwritableOutputNeverStopsAnUpdate) {
  const std::string body = elf_body("through a closed pipe");
  serve("map-prefill", body);
  EnvEdits edits = env();
  const std::string updater = updater_path().string();
  // The updater is run through /bin/sh so that its standard output can be broken before it starts.
  const std::pair<std::string, std::string> cases[] = {
      // The reader leaves at once: every progress write fails with EPIPE.
      {"reader gone", "'" + updater + "' --binary map-prefill | true; sleep 0.2"},
      // Standard output closed: the staged file must not become descriptor 1.
      {"stdout closed", "exec 1>&-; exec '" + updater + "' --binary map-prefill"},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(bin_);
    const RunResult run = run_program({"/bin/sh", "-c", script}, edits);
    // Nothing reaches stderr either, so the failed progress writes produce no message there.
    EXPECT_EQ(run.err, "");
    // Exactly the installed file: no staging file is left, and its content is the full body.
    EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"map-prefill"});
    EXPECT_EQ(read_file(bin_ / "map-prefill"), body);
  }
}

// A full disk in the middle of the staging write: the partial file is removed
// (the disk must not stay full because of us) and the old build stays.
TEST_F(OneShotUpdate, FullDiskRemovesThePartialStagingFile) {
  // A 2 MiB body is sent into a tmpfs of only 512 KiB.
  serve("map-prefill", Route{.elf_size = 2 << 20});
  const std::string updater = updater_path().string();
  // The shell prints the exit status, the directory listing and the installed file, in that order,
  // after the updater ends.
  const std::string dir = bin_.string();
  // A small tmpfs in a private mount namespace; the shell reports what is
  // left in it before the namespace goes away.
  const std::string script = "mkdir -p '" + dir + "' && mount -t tmpfs -o size=512k nuvek-test '" + dir +
                             "' && printf 'old build' > '" + dir + "/map-prefill' && '" + updater +
                             "' --binary map-prefill; echo \"status=$?\"; ls -A '" + dir + "'; cat '" + dir +
                             "/map-prefill'";
  // unshare runs the shell only if it can create the mount namespace. When it cannot, the script
  // never runs and "status=" is missing from the output.
  RunResult run = run_program({"unshare", "-m", "/bin/sh", "-c", script}, env());
  if (run.out.find("status=") == std::string::npos) {
    // No mount namespace here: a file size limit gives the same mid-write failure.
    const std::string limited = "trap '' XFSZ; ulimit -f 512; mkdir -p '" + dir + "' && printf 'old build' > '" + dir +
                                "/map-prefill' && '" + updater + "' --binary map-prefill; echo \"status=$?\"; ls -A '" +
                                dir + "'; cat '" + dir + "/map-prefill'";
    // trap '' XFSZ makes an oversized write fail with an error instead of killing the updater, and
    // ulimit -f caps the file size.
    run = run_program({"/bin/sh", "-c", limited}, env());
  }
  // Exit 1, only map-prefill left, with the old content "old build" (printed without a trailing
  // newline).
  EXPECT_EQ(run.out.substr(run.out.find("status=")), "status=1\nmap-prefill\nold build");
  // Either route gives its own errno: ENOSPC 28 from the tmpfs, or EFBIG 27 from the size limit.
  EXPECT_TRUE(std::regex_match(run.err, std::regex("write staging " + dir + "/map-prefill\\.tmp\\.[0-9]+: "
                                                   "(No space left on device \\(os error 28\\)|File too large \\(os error 27\\))\n")))
      << run.err;
}

// Two runs on one install directory: the second waits for the first, so
// their stops, renames and starts never interleave.
TEST_F(OneShotUpdate, ConcurrentRunsTakeTurns) {
  serve("map-daemon", elf_body("first"));
  // Each stop takes 1.5 s, and the second run starts 400 ms after the first, in the middle of the
  // first run's stop.
  stand_ins_.answer("stop", {.sleep_seconds = 1.5});
  RunResult first, second;
  std::thread a([&] { first = update({"--binary", "map-daemon"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::thread b([&] { second = update({"--binary", "map-daemon"}); });
  a.join();
  b.join();
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(second.exit_status, 0) << second.err;
  const std::vector<std::string> one_run = {"sudo -n systemctl stop map-daemon.service", "systemctl stop map-daemon.service",
                                            "sudo -n systemctl start map-daemon.service", "systemctl start map-daemon.service"};
  std::vector<std::string> two_runs = one_run;
  two_runs.insert(two_runs.end(), one_run.begin(), one_run.end());
  // The first run's four calls come before all four of the second run's; any interleaving would
  // fail this.
  EXPECT_EQ(stand_ins_.calls(), two_runs);
  EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"map-daemon"});
}

// Runs leave staging files behind only when they die; the next run of that
// binary removes exactly those: regular files named "{binary}.tmp.{digits}".
TEST_F(OneShotUpdate, RemovesStagingFilesThatKilledRunsLeftBehind) {
  serve("map-daemon", elf_body("new map-daemon"));
  // A 2 s stop keeps the run inside its stop, after staging, so the kill leaves a staging file.
  stand_ins_.answer("stop", {.sleep_seconds = 2});
  {
    BackgroundProgram killed({updater_path().string(), "--binary", "map-daemon"}, env());
    // Waits up to 60 s for the stop to begin before killing.
    ASSERT_TRUE(stand_ins_.wait_for_call("systemctl stop map-daemon.service", std::chrono::seconds(60)));
    killed.signal(SIGKILL);
    // Killed by SIGKILL, so the exit status is 128 + 9 = 137.
    EXPECT_EQ(killed.wait().exit_status, 128 + SIGKILL);
  }
  const std::vector<std::string> left = list_dir(bin_);
  ASSERT_EQ(left.size(), 1u);
  // Exactly one staging file, the killed run's, remains.
  EXPECT_TRUE(std::regex_match(left[0], std::regex("map-daemon\\.tmp\\.[0-9]+")));

  // Another matching name, with digits 1; it must be removed too.
  write_file(bin_ / "map-daemon.tmp.1", "older death");
  // Names that do not match "map-daemon.tmp.<digits>": empty digits, a letter after the digits, a
  // dot inside them, another binary, and an extra leading character.
  const std::vector<std::string> not_ours = {"map-daemon.tmp.", "map-daemon.tmp.12x", "map-daemon.tmp.3.4",
                                             "map-prefill.tmp.5", "xmap-daemon.tmp.6"};
  for (const auto& name : not_ours) write_file(bin_ / name, "keep");
  // A directory and a symlink with matching names are kept, because only regular files are
  // removed. The symlink's target map-prefill.tmp.5 also stays.
  std::filesystem::create_directory(bin_ / "map-daemon.tmp.7");
  std::filesystem::create_symlink(bin_ / "map-prefill.tmp.5", bin_ / "map-daemon.tmp.8");
  // An empty answer makes stop succeed at once again.
  stand_ins_.answer("stop", {});

  const RunResult run = update({"--binary", "map-daemon"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::vector<std::string> want = not_ours;
  want.insert(want.end(), {"map-daemon", "map-daemon.tmp.7", "map-daemon.tmp.8"});
  std::sort(want.begin(), want.end());
  // Only the two matching regular files are gone; everything in not_ours, the directory and the
  // symlink are left.
  EXPECT_EQ(list_dir(bin_), want);
  EXPECT_EQ(read_file(bin_ / "map-daemon"), elf_body("new map-daemon"));
}

// A rename that fails after the stop replaced nothing: the staging file goes,
// the unit runs the old build again, and the error says whether it does.
TEST_F(OneShotUpdate, ARenameFailureAfterTheStopStartsTheOldBuildAgain) {
  struct Case {
    std::string binary;
    SystemctlAnswer start;
    std::string outer;  // before the rename error
    std::vector<std::string> calls;
  };
  const std::vector<std::string> stop_and_start = {
      "sudo -n systemctl stop map-daemon.service", "systemctl stop map-daemon.service",
      "sudo -n systemctl start map-daemon.service", "systemctl start map-daemon.service"};
  // A unit restart that succeeds, one that fails (both errors are nested in the message), and a
  // file-only binary, which gets no prefix and no systemctl calls.
  const Case cases[] = {
      {"map-daemon", {}, "started map-daemon.service again with the old build: ", stop_and_start},
      {"map-daemon", {.exit_code = 5, .stderr_text = "unit failed\n"},
       "could not start map-daemon.service again with the old build (systemctl start map-daemon.service failed: "
       "Some(5) stdout= stderr=unit failed): ",
       stop_and_start},
      {"map-prefill", {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary + " / " + c.outer);
    TempDir fresh;
    StandIns stand_ins;
    stand_ins.answer("start", c.start);
    serve(c.binary, elf_body("new build"));
    const std::filesystem::path bin = fresh / "bin";
    // A directory at the installed name makes the rename fail (EISDIR).
    std::filesystem::create_directories(bin / c.binary);
    EnvEdits edits = update_env(stand_ins.env());
    edits["DRAVIX_BIN_DIR"] = bin.string();

    const RunResult run = run_updater({"--binary", c.binary}, edits);
    EXPECT_EQ(run.exit_status, 1);
    const std::string b = bin.string();
    // The outer prefix followed by the rename error, EISDIR 21 caused by the directory.
    EXPECT_EQ(normalised(run.err), c.outer + "rename " + b + "/" + c.binary + ".tmp.<ms> -> " + b + "/" + c.binary +
                                       ": Is a directory (os error 21)\n");
    // Only the directory at the installed name remains; the staging file was removed.
    EXPECT_EQ(list_dir(bin), std::vector<std::string>{c.binary});
    // For map-daemon, the stop is followed by a start of the old build; map-prefill makes no calls
    // at all.
    EXPECT_EQ(stand_ins.calls(), c.calls);
    EXPECT_EQ(run.out.find("updated successfully"), std::string::npos);
  }
}

// SIGTERM or SIGINT while a unit is down: that binary is finished (renamed,
// made executable, started), no further binary is taken, and the run ends
// with status 1 saying so.
TEST_F(OneShotUpdate, AStopSignalWhileTheUnitIsDownFinishesThatBinaryOnly) {
  struct Case {
    std::string held;  // the verb the stand-in holds
    int signal;
    std::string name;
  };
  // SIGTERM arrives while stop is held, and SIGINT while start is held.
  const Case cases[] = {{"stop", SIGTERM, "SIGTERM"}, {"start", SIGINT, "SIGINT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " during " + c.held);
    TempDir fresh;
    StandIns stand_ins;
    stand_ins.answer(c.held, {.sleep_seconds = 1.5});
    serve("map-daemon", elf_body("new map-daemon"));
    serve("nuvek-finder", elf_body("new nuvek-finder"));
    const std::filesystem::path bin = fresh / "bin";
    std::filesystem::create_directories(bin);
    write_file(bin / "nuvek-finder", "old finder");
    EnvEdits edits = update_env(stand_ins.env());
    edits["DRAVIX_BIN_DIR"] = bin.string();
    // server_ is shared by both cases, so only requests made after this point are counted.
    const size_t requests_before = server_->requests().size();

    BackgroundProgram run({updater_path().string(), "--binary", "map-daemon,nuvek-finder"}, edits);
    // Waits until the held verb has begun for map-daemon, so the signal lands while the unit is
    // down.
    ASSERT_TRUE(stand_ins.wait_for_call("systemctl " + c.held + " map-daemon.service", std::chrono::seconds(60)));
    run.signal(c.signal);
    const RunResult ended = run.wait();

    EXPECT_EQ(ended.exit_status, 1);
    // A stop signal in this window is reported as exit status 1 with this line, not as death by
    // the signal.
    EXPECT_EQ(ended.err, "interrupted by " + c.name + " after updating 'map-daemon'; no further binary was updated\n");
    EXPECT_TRUE(ended.out.ends_with("nuvek-edge-updater: 'map-daemon' updated successfully\n")) << ended.out;
    EXPECT_EQ(read_file(bin / "map-daemon"), elf_body("new map-daemon"));
    EXPECT_EQ(file_mode(bin / "map-daemon"), 0755u);
    EXPECT_EQ(read_file(bin / "nuvek-finder"), "old finder");
    EXPECT_EQ(list_dir(bin), (std::vector<std::string>{"map-daemon", "nuvek-finder"}));
    EXPECT_EQ(stand_ins.calls(), (std::vector<std::string>{
                                     "sudo -n systemctl stop map-daemon.service", "systemctl stop map-daemon.service",
                                     "sudo -n systemctl start map-daemon.service", "systemctl start map-daemon.service"}));
    // Only map-daemon was requested in this case.
    EXPECT_EQ(server_->requests().size(), requests_before + 1);  // nuvek-finder was never asked for
  }
}

// Outside that window a stop signal ends the run at once, as the signal
// always did, and the partly written staging file goes with it.
TEST_F(OneShotUpdate, AStopSignalDuringTheDownloadEndsTheRunAtOnceWithoutLeftovers) {
  // The server stops sending after 256 KiB of a 4 MiB body, which keeps the run inside its
  // download.
  serve("map-prefill", Route{.elf_size = 4 << 20, .stall_after = 256 << 10});
  std::filesystem::create_directories(bin_);
  write_file(bin_ / "map-prefill", "old build");
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    BackgroundProgram run({updater_path().string(), "--binary", "map-prefill"}, env());
    // True once a staging file has data, which shows the signal arrives mid-download.
    const auto staging_written = [&] {
      for (const auto& name : list_dir(bin_)) {
        if (name.starts_with("map-prefill.tmp.") && std::filesystem::file_size(bin_ / name) > 0) return true;
      }
      return false;
    };
    ASSERT_TRUE(wait_until(bin_, staging_written, std::chrono::seconds(60)));
    run.signal(signal);
    // The run dies of the signal itself, giving 128 + signal, unlike the window above.
    EXPECT_EQ(run.wait().exit_status, 128 + signal);
    // The staging file is gone and the old build is untouched.
    EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"map-prefill"});
    EXPECT_EQ(read_file(bin_ / "map-prefill"), "old build");
  }
  // No systemctl call happened, because the run never got past the download.
  EXPECT_TRUE(stand_ins_.calls().empty());
}

// The download keeps a reserve free on the install file system (setting, or
// the larger of 64 MiB and 5 %): a body that would eat into it fails like a
// full disk, leaves no staging file, and the old build stays.
TEST_F(OneShotUpdate, StagingKeepsTheDiskReserveFree) {
  struct Case {
    std::string tmpfs_size;
    std::optional<std::string> reserve;  // the setting
    uint64_t body_size;
    bool fits;
  };
  // An 8 MiB tmpfs with a 6 MiB reserve takes 1 MiB (about 7 MiB stay free) but not 3 MiB (about 5
  // MiB). A reserve of 0 takes 7 MiB. On 100 MiB the default is max(64 MiB, 5 MiB) = 64 MiB.
  const Case cases[] = {
      {"8m", "6291456", 1 << 20, true},
      {"8m", "6291456", 3 << 20, false},
      {"8m", "0", 7 << 20, true},
      {"100m", std::nullopt, 30 << 20, true},   // 70 MiB stay free: more than 64 MiB
      {"100m", std::nullopt, 40 << 20, false},  // 60 MiB would stay free
  };
  const std::string dir = bin_.string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpfs_size + " / " + c.reserve.value_or("default") + " / " + std::to_string(c.body_size));
    serve("map-prefill", Route{.elf_size = c.body_size});
    // The same private-tmpfs script as above, except that it ends with the installed file's byte
    // count.
    const std::string script = "mkdir -p '" + dir + "' && mount -t tmpfs -o size=" + c.tmpfs_size + " nuvek-test '" +
                               dir + "' && printf 'old build' > '" + dir + "/map-prefill' && '" +
                               updater_path().string() + "' --binary map-prefill; echo \"status=$?\"; ls -A '" + dir +
                               "'; wc -c < '" + dir + "/map-prefill'";
    const RunResult run =
        run_program({"unshare", "-m", "/bin/sh", "-c", script}, update_env({{"NUVEK_EDGE_UPDATER_DISK_RESERVE_BYTES", c.reserve}}));
    // Without a private tmpfs the sizes mean nothing, so the test skips instead of failing.
    if (run.out.find("status=") == std::string::npos) GTEST_SKIP() << "no private tmpfs here: " << run.err;
    const std::string tail = run.out.substr(run.out.find("status="));
    if (c.fits) {
      // The installed file is exactly body_size bytes, which shows the new build replaced the old
      // one.
      EXPECT_EQ(tail, "status=0\nmap-prefill\n" + std::to_string(c.body_size) + "\n") << run.err;
    } else {
      // Nine bytes, the length of "old build", so the old build stayed.
      EXPECT_EQ(tail, "status=1\nmap-prefill\n9\n");
      // Eating into the reserve is reported exactly like a full disk, ENOSPC 28.
      EXPECT_TRUE(std::regex_match(run.err, std::regex("write staging " + dir +
                                                       "/map-prefill\\.tmp\\.[0-9]+: No space left on device \\(os error 28\\)\n")))
          << run.err;
    }
  }
}

TEST_F(OneShotUpdate, ABadDiskReserveSettingStopsBeforeTheDownload) {
  serve("map-prefill", elf_body());
  // A value with a unit suffix is refused, because the setting takes only a whole number of bytes.
  const RunResult run = update({"--binary", "map-prefill"}, {{"NUVEK_EDGE_UPDATER_DISK_RESERVE_BYTES", "64MiB"}});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "NUVEK_EDGE_UPDATER_DISK_RESERVE_BYTES must be a whole number of bytes (got '64MiB')\n");
  // The setting is checked before any request is made.
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace nuvek::testing
