// Staged fleet rollouts end to end: the real ansible-playbook runs
// deploy/ansible/rollout.yml against five local devices, each with its own
// install directory, settings file and sudo/systemctl stand-ins, all fetching
// from the HTTPS test server. Checked the way an operator sees a rollout: the
// playbook's status and output, the summary file, and each device's disk.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "support/https_server.h"
#include "support/process.h"
#include "support/stand_ins.h"

namespace nuvek::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// With PATH unset nothing is found. Empty entries are skipped rather than read as the working
// directory, so the skip depends only on the directories that are listed.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Used three ways: as the binaries the playbook passes on, as the expected contents of each
// install directory, and as the target and updated lists in the summary records.
const std::vector<std::string> kTargets = {"map-daemon", "map-prefill"};
const std::vector<std::string> kUnitCalls = {
    "sudo -n systemctl stop map-daemon.service", "systemctl stop map-daemon.service",
    "sudo -n systemctl start map-daemon.service", "systemctl start map-daemon.service"};

// One simulated device. Its StandIns belong to it alone, so the calls recorded for one device
// never mix with another's.
struct Device {
  std::string name;
  fs::path dir;  // holds the install directory bin/ and the settings file
  StandIns stand_ins;

  fs::path bin() const { return dir / "bin"; }
  fs::path settings() const { return dir / "settings"; }
};

class FleetRollout : public ::testing::Test {
 protected:
  // Every device starts with only an old map-daemon, so a successful update must replace that file
  // and create map-prefill. The two routes serve distinct ELF bodies, so a swapped download would
  // be caught.
  void SetUp() override {
    if (HttpsServer::pki_dir().empty()) GTEST_SKIP() << "this build has no test CA compiled in";
    if (!on_path("ansible-playbook")) GTEST_SKIP() << "ansible-playbook (package ansible-core) is not installed";
    server_ = std::make_unique<HttpsServer>();
    server_->set_route("/Nuvek/map-daemon-latest.firmware", Route{.body = daemon_});
    server_->set_route("/Nuvek/map-prefill-latest.firmware", Route{.body = prefill_});
    // The devices are named device1 to device5 by their index, and each gets its own folder under
    // the temporary directory.
    for (size_t i = 0; i < devices_.size(); ++i) {
      Device& device = devices_[i];
      device.name = "device" + std::to_string(i + 1);
      device.dir = tmp_ / device.name;
      fs::create_directories(device.bin());
      write_file(device.bin() / "map-daemon", "old build");
    }
  }

  // The inventory: every device a local host with its own install
  // directory, settings file and stand-ins first on PATH.
  json inventory() const {
    json hosts = json::object();
    for (const Device& device : devices_) {
      json environment = {{"DRAVIX_BIN_DIR", device.bin().string()}};
      for (const auto& [name, value] : device.stand_ins.env()) environment[name] = *value;
      hosts[device.name] = {{"nuvek_edge_updater_settings_file", device.settings().string()},
                            {"nuvek_edge_updater_environment", environment}};
    }
    // ansible_connection local runs every host on this machine. become false keeps the playbook
    // away from the real sudo. The interpreter is the Python that runs ansible-playbook itself.
    return {{"nuvek_edge",
             {{"hosts", hosts},
              {"vars",
               {{"ansible_connection", "local"},
                {"ansible_python_interpreter", "{{ ansible_playbook_python }}"},
                {"nuvek_edge_updater_program", updater_path().string()},
                {"nuvek_edge_updater_binaries", kTargets},
                {"nuvek_edge_updater_base_url", base_url()},
                {"nuvek_edge_updater_become", false},
                {"nuvek_edge_updater_timeout", 120}}}}}};
  }

  RunResult rollout(const std::vector<std::string>& extra_args = {}) const {
    // The inventory is rewritten on every call. An empty ansible.cfg, together with a private home
    // directory and temporary folders, keeps the operator's own settings and caches out of the
    // run.
    write_file(tmp_ / "inventory.json", inventory().dump(2));
    write_file(tmp_ / "ansible.cfg", "");  // no operator's settings
    const EnvEdits env = {
        {"ANSIBLE_CONFIG", (tmp_ / "ansible.cfg").string()},
        {"ANSIBLE_HOME", (tmp_ / "ansible-home").string()},
        {"ANSIBLE_LOCAL_TEMP", (tmp_ / "ansible-local").string()},
        {"ANSIBLE_REMOTE_TEMP", (tmp_ / "ansible-remote").string()},
        {"ANSIBLE_FORKS", "5"},
        {"ANSIBLE_PIPELINING", "1"},
        {"ANSIBLE_NOCOLOR", "1"},
    };
    std::vector<std::string> argv = {"ansible-playbook", "-i", (tmp_ / "inventory.json").string(),
                                     (fs::path(NUVEK_ANSIBLE_DIR) / "rollout.yml").string(), "-e",
                                     "nuvek_rollout_summary_file=" + summary_file().string()};
    // Extra arguments go after the summary-file variable, so a later -e can add to it or override
    // it.
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    return run_program(argv, env, std::chrono::seconds(240));
  }

  std::string base_url() const { return server_->url("/Nuvek/"); }
  fs::path summary_file() const { return tmp_ / "rollout-summary.json"; }
  json summary() const { return json::parse(read_file(summary_file())); }

  // Counts every request the HTTPS server has received, across all devices.
  size_t requests() const { return server_->requests().size(); }

  // An updated device has both targets installed with the served bodies, mode 0755, the four unit
  // calls, and a settings file that contains only the base URL line.
  void expect_updated(const Device& device) const {
    SCOPED_TRACE(device.name);
    EXPECT_EQ(list_dir(device.bin()), kTargets);
    EXPECT_EQ(read_file(device.bin() / "map-daemon"), daemon_);
    EXPECT_EQ(read_file(device.bin() / "map-prefill"), prefill_);
    EXPECT_EQ(file_mode(device.bin() / "map-daemon"), 0755u);
    EXPECT_EQ(device.stand_ins.calls(), kUnitCalls);
    EXPECT_EQ(read_file(device.settings()), "NUVEK_FIRMWARE_BASE_URL=" + base_url() + "\n");
  }

  void expect_untouched(const Device& device) const {
    SCOPED_TRACE(device.name);
    EXPECT_EQ(list_dir(device.bin()), std::vector<std::string>{"map-daemon"});
    EXPECT_EQ(read_file(device.bin() / "map-daemon"), "old build");
    EXPECT_EQ(device.stand_ins.calls(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(device.settings()));
  }

  // The summary record of a successful device: both targets updated, exit status 0, a null failed
  // binary and phase, and an empty error.
  static json updated_record(const std::string& name, int wave) {
    return {{"device", name}, {"wave", wave}, {"outcome", "updated"}, {"exit_status", 0},
            {"targets", kTargets}, {"updated", kTargets}, {"failed_binary", nullptr},
            {"failed_phase", nullptr}, {"error", ""}};
  }

  const std::string daemon_ = elf_body("new map-daemon");
  const std::string prefill_ = elf_body("new map-prefill");
  TempDir tmp_;
  std::unique_ptr<HttpsServer> server_;
  std::array<Device, 5> devices_;
};

TEST_F(FleetRollout, EveryDeviceUpdatesWaveByWave) {
  const RunResult run = rollout();
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

  for (const Device& device : devices_) expect_updated(device);
  // Two downloads per device: 2 × 5 = 10.
  EXPECT_EQ(requests(), 2 * devices_.size());

  // Default waves: one canary, then 10 % (at least one device), then the rest.
  const json s = summary();
  EXPECT_EQ(s["status"], "complete");
  // With five devices, wave 1 is the canary device1. Ten percent of 5 is 0.5, so the minimum of
  // one device applies and wave 2 is device2. Wave 3 takes the remaining three devices.
  EXPECT_EQ(s["waves"], json::parse(R"([["device1"], ["device2"], ["device3", "device4", "device5"]])"));
  EXPECT_EQ(s["devices"], json::array({updated_record("device1", 1), updated_record("device2", 2),
                                       updated_record("device3", 3), updated_record("device4", 3),
                                       updated_record("device5", 3)}));
  EXPECT_NE(run.out.find("Rollout complete: 5 device(s) updated in 3 wave(s)"), std::string::npos) << run.out;
  // The pattern allows any number of spaces between columns, so the column widths of the table do
  // not matter.
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(device5 +wave 3 +updated +map-daemon,map-prefill)"))) << run.out;
}

// The second wave holds two devices: one updates, the other's stop fails.
// The whole wave runs, then the rollout stops before the third wave.
TEST_F(FleetRollout, AFailingStopInTheSecondWaveStopsTheRollout) {
  devices_[2].stand_ins.answer("stop", {.exit_code = 5, .stderr_text = "Job for map-daemon.service canceled.\n"});
  // The updater's error line as it is expected to appear, word for word, in both the summary and
  // the task failure.
  const std::string error = "systemctl stop map-daemon.service failed: Some(5) stdout= stderr=Job for map-daemon.service canceled.";

  // The waves [1, 2, "100%"] put device1 in wave 1, device2 and device3 in wave 2, and the rest in
  // wave 3.
  const RunResult run = rollout({"-e", R"({"nuvek_rollout_waves": [1, 2, "100%"]})"});
  // Status 2 is the playbook's result when a host failed. The text after it is shown only if the
  // assertion fails.
  EXPECT_EQ(run.exit_status, 2) << "ansible-playbook: a device failed\n" << run.out << run.err;

  // The failing device keeps its old build; no device of a later wave was touched.
  expect_updated(devices_[0]);
  expect_updated(devices_[1]);
  EXPECT_EQ(list_dir(devices_[2].bin()), std::vector<std::string>{"map-daemon"});
  EXPECT_EQ(read_file(devices_[2].bin() / "map-daemon"), "old build");
  // The stop was attempted through sudo and logged, but no start followed. map-daemon is the first
  // target, so the update ended there and map-prefill was never installed.
  EXPECT_EQ(devices_[2].stand_ins.calls(), (std::vector<std::string>{"sudo -n systemctl stop map-daemon.service",
                                                                     "systemctl stop map-daemon.service"}));
  expect_untouched(devices_[3]);
  expect_untouched(devices_[4]);
  EXPECT_EQ(requests(), 5u);  // two per updated device, then the failing device's first

  const json s = summary();
  EXPECT_EQ(s["status"], "stopped");
  // The waves list only the waves that ran, and wave 2 holds both of its devices.
  EXPECT_EQ(s["waves"], json::parse(R"([["device1"], ["device2", "device3"]])"));
  // The summary still has one record for each of the five devices, including those never reached.
  ASSERT_EQ(s["devices"].size(), 5u);
  EXPECT_EQ(s["devices"][0], updated_record("device1", 1));
  EXPECT_EQ(s["devices"][1], updated_record("device2", 2));
  // The failed record carries the updater's exit status 1, an empty updated list, the binary and
  // phase where the failure happened, and the error line.
  EXPECT_EQ(s["devices"][2], (json{{"device", "device3"}, {"wave", 2}, {"outcome", "failed"}, {"exit_status", 1},
                                   {"targets", kTargets}, {"updated", json::array()},
                                   {"failed_binary", "map-daemon"}, {"failed_phase", "systemd_stop"},
                                   {"error", error}}));
  // Devices that were never reached have no wave at all, shown as null in the summary.
  for (size_t i : {3, 4}) {
    EXPECT_EQ(s["devices"][i]["outcome"], "not_reached") << i;
    EXPECT_EQ(s["devices"][i]["wave"], nullptr) << i;
  }

  // The device's task fails with the updater's error line, not the run's output.
  EXPECT_NE(run.out.find("fatal: [device3]: FAILED! => {\"changed\": false, \"msg\": \"" + error + "\"}"),
            std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Rollout stopped in wave 2: device3 did not update; 2 device(s) not reached"),
            std::string::npos) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(device3 +wave 2 +failed +map-daemon at systemd_stop: systemctl stop)")))
      << run.out;
  // An unreached device shows '-' in its wave column.
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(device5 +wave - +not_reached)"))) << run.out;
}

}  // namespace
}  // namespace nuvek::testing
