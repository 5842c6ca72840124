#include "engine/progress.h"

#include <gtest/gtest.h>

namespace nuvek {
namespace {

TEST(ProgressEvents, SerialiseWithSortedKeysAndRawUtf8) {
  const std::vector<std::string> targets = {"map-daemon", "task-engine"};
  // Text and the event's message are checked separately because they differ for several builders:
  // the systemd stop and start texts name the systemctl command and a time hint while their
  // messages say Stopping or Starting, and the done-target text keeps the nuvek-edge-updater
  // prefix that its message drops.
  const struct {
    Progress progress;
    std::string text;
    std::string json;
  } cases[] = {
      {plan_event(targets), "Planned 2 binary update(s)",
       R"j({"message":"Planned 2 binary update(s)","steps":2,"targets":["map-daemon","task-engine"],"ty":"plan"})j"},
      {plan_event({}), "Planned 0 binary update(s)",
       R"j({"message":"Planned 0 binary update(s)","steps":0,"targets":[],"ty":"plan"})j"},
      {step_event(1, 2, "map-daemon"), "nuvek-edge-updater: [1/2] updating 'map-daemon' \u2026",
       "{\"binary\":\"map-daemon\",\"message\":\"nuvek-edge-updater: [1/2] updating 'map-daemon' \xE2\x80\xA6\","
       "\"phase\":\"start\",\"step\":1,\"steps\":2,\"ty\":\"step\"}"},
      {download_event("map-daemon", "https://h/Nuvek/map-daemon-latest.firmware"),
       "Downloading https://h/Nuvek/map-daemon-latest.firmware",
       R"j({"binary":"map-daemon","message":"Downloading https://h/Nuvek/map-daemon-latest.firmware","phase":"download","ty":"phase"})j"},
      {stage_event("map-daemon", 4, "/d/map-daemon.tmp.5"), "Staged 4 bytes to /d/map-daemon.tmp.5",
       R"j({"binary":"map-daemon","message":"Staged 4 bytes to /d/map-daemon.tmp.5","phase":"stage","ty":"phase"})j"},
      {systemd_stop_event("nuvek-navi-daemon", "nuvek-navi.service"),
       "systemctl stop nuvek-navi.service (sudo -n; may take up to ~3 min)",
       R"j({"binary":"nuvek-navi-daemon","message":"Stopping nuvek-navi.service (sudo -n + timeout)","phase":"systemd_stop","ty":"phase"})j"},
      {no_unit_event("map-prefill"), "No systemd unit for this binary; replacing file only",
       R"j({"binary":"map-prefill","message":"No systemd unit; replacing binary file only","phase":"install","ty":"phase"})j"},
      {install_event("map-prefill", "/d/a.tmp.1", "/d/a"), "Installing /d/a.tmp.1 -> /d/a",
       R"j({"binary":"map-prefill","message":"Install /d/a.tmp.1 -> /d/a","phase":"install","ty":"phase"})j"},
      {systemd_start_event("map-daemon", "map-daemon.service"),
       "systemctl start map-daemon.service (sudo -n; may take up to ~3 min)",
       R"j({"binary":"map-daemon","message":"Starting map-daemon.service (sudo -n + timeout)","phase":"systemd_start","ty":"phase"})j"},
      {done_target_event("map-daemon"), "nuvek-edge-updater: 'map-daemon' updated successfully",
       R"j({"binary":"map-daemon","message":"'map-daemon' updated successfully","phase":"done_target","ty":"phase"})j"},
      {all_done_event(2), "All 2 targets finished successfully",
       R"j({"message":"All 2 targets finished successfully","phase":"all_done","ty":"phase"})j"},
  };
  // An empty target list still serialises targets as an empty array with steps 0, and the step
  // row's ellipsis appears in the JSON as its UTF-8 bytes, not escaped.
  for (const auto& c : cases) {
    EXPECT_EQ(c.progress.text, c.text);
    EXPECT_EQ(serialize_event(c.progress.event), c.json);
  }
}

TEST(ProgressEvents, EscapeQuotesBackslashesAndControlCharacters) {
  const Progress progress = stage_event("x", 1, "/d/\"q\\\b\t\n\f\r\x01\x1f\x7f");
  EXPECT_EQ(serialize_event(progress.event),
            R"j({"binary":"x","message":"Staged 1 bytes to /d/\"q\\\b\t\n\f\r\u0001\u001f)j"
            "\x7f"
            R"j(","phase":"stage","ty":"phase"})j");
}

}  // namespace
}  // namespace nuvek
