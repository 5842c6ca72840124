#include "grpc/progress_mapping.h"

#include <gtest/gtest.h>

#include "grpc/progress_mapping_internal.h"
#include "grpc/request_codec.h"

namespace nuvek {

using nuvek_edge_updater::RunUpdateProgress;

namespace {

using nlohmann::json;

struct Fields {
  int32_t step = 0, steps = 0;
  std::string binary, phase, message, log_line;
};

void expect_progress(const std::optional<RunUpdateProgress>& got, const Fields& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind(), KIND_PROGRESS);
  EXPECT_EQ(got->step(), want.step);
  EXPECT_EQ(got->steps(), want.steps);
  EXPECT_EQ(got->binary(), want.binary);
  EXPECT_EQ(got->phase(), want.phase);
  EXPECT_EQ(got->message(), want.message);
  EXPECT_EQ(got->log_line(), want.log_line);
  EXPECT_FALSE(got->success());
  EXPECT_EQ(got->exit_code(), 0);
  EXPECT_EQ(got->log(), "");
}

TEST(MapJsonToProgress, MapsTheEnginesEvents) {
  const std::vector<std::string> targets = {"map-daemon", "nuvek-finder"};
  const struct {
    Progress event;
    Fields want;
  } cases[] = {
      {plan_event(targets), {0, 2, "", "plan", "Planned 2 binary update(s)", "[plan] Planned 2 binary update(s)"}},
      {step_event(1, 2, "map-daemon"),
       {1, 2, "map-daemon", "start", "nuvek-edge-updater: [1/2] updating 'map-daemon' \u2026",
        "[step] nuvek-edge-updater: [1/2] updating 'map-daemon' \u2026"}},
      {systemd_stop_event("map-daemon", "map-daemon.service"),
       {0, 0, "map-daemon", "systemd_stop", "Stopping map-daemon.service (sudo -n + timeout)",
        "[phase] Stopping map-daemon.service (sudo -n + timeout)"}},
      {all_done_event(2),
       {0, 0, "", "all_done", "All 2 targets finished successfully", "[phase] All 2 targets finished successfully"}},
  };
  for (const auto& c : cases) {
    const std::string record = serialize_event(c.event.event);
    SCOPED_TRACE(record);
    expect_progress(progress_message(c.event.event), c.want);
    expect_progress(map_json_to_progress(json::parse(record)), c.want);
  }
}

TEST(MapJsonToProgress, EveryEventSendsWhatItsJsonRecordSays) {
  const std::vector<std::string> targets = {"map-daemon", "task-engine"};
  for (const Progress& event :
       {plan_event(targets), step_event(2, 2, "task-engine"), download_event("map-daemon", "https://h/m"),
        stage_event("map-daemon", 4, "/d/m.tmp.1"), systemd_stop_event("map-daemon", "map-daemon.service"),
        no_unit_event("map-prefill"), install_event("map-daemon", "/d/m.tmp.1", "/d/m"),
        systemd_start_event("map-daemon", "map-daemon.service"), done_target_event("map-daemon"), all_done_event(2)}) {
    const std::string record = serialize_event(event.event);
    SCOPED_TRACE(record);
    const auto from_record = map_json_to_progress(json::parse(record));
    ASSERT_TRUE(from_record.has_value());
    EXPECT_EQ(encode_message(progress_message(event.event)), encode_message(*from_record));
  }
}

TEST(MapJsonToProgress, ReadsCountsOnlyAsNonNegativeIntegers) {
  const std::pair<json, int32_t> cases[] = {
      {json(3), 3},
      {json(static_cast<int64_t>(7)), 7},
      {json(-1), 0},
      {json(2.5), 0},
      {json(2.0), 0},
      {json("2"), 0},
      {json(nullptr), 0},
      {json(true), 0},
      {json::array({1}), 0},
      {json(static_cast<uint64_t>(4294967296ULL + 5)), 5},    // low 32 bits
      {json(static_cast<uint64_t>(4294967295ULL)), -1},       // read as int32
      {json(static_cast<uint64_t>(2147483648ULL)), INT32_MIN},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.dump());
    const auto got = map_json_to_progress(json{{"ty", "step"}, {"step", value}, {"steps", value}});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->step(), want);
    EXPECT_EQ(got->steps(), want);
  }
}

TEST(MapJsonToProgress, FallsBackToTheTypeAndDropsEventsWithoutOne) {
  expect_progress(map_json_to_progress(json{{"ty", "phase"}}), {0, 0, "", "phase", "phase", "[phase] phase"});
  expect_progress(map_json_to_progress(json{{"ty", "x"}, {"message", 5}, {"phase", 1}, {"binary", false}}),
                  {0, 0, "", "x", "x", "[x] x"});
  expect_progress(map_json_to_progress(json{{"ty", ""}, {"message", "m"}, {"targets", {"a"}}}),
                  {0, 0, "", "", "m", "[] m"});
  for (const json& dropped : {json::object(), json{{"ty", 1}}, json{{"ty", nullptr}}, json{{"message", "m"}},
                              json("ty"), json::array({"ty"}), json(nullptr)}) {
    SCOPED_TRACE(dropped.dump());
    EXPECT_FALSE(map_json_to_progress(dropped).has_value());
  }
}

TEST(StartedMessage, IsKindOneWithTheStartingTextAndEncodesTo27Bytes) {
  const RunUpdateProgress started = started_message();
  EXPECT_EQ(started.kind(), KIND_STARTED);
  EXPECT_EQ(started.message(), "Starting edge update\u2026");
  EXPECT_EQ(encode_message(started), std::string("\x08\x01\x32\x17Starting edge update\xE2\x80\xA6", 27));
}

TEST(FinishedMessage, CarriesTheOutcome) {
  const RunUpdateProgress ok = finished_message({}, "a\nb\n");
  EXPECT_EQ(ok.kind(), KIND_FINISHED);
  EXPECT_EQ(ok.message(), "nuvek-edge-updater finished successfully");
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(ok.exit_code(), 0);
  EXPECT_EQ(ok.log(), "a\nb\n");
  EXPECT_EQ(ok.step(), 0);
  EXPECT_EQ(ok.binary(), "");
  EXPECT_EQ(ok.phase(), "");
  EXPECT_EQ(ok.log_line(), "");

  const Result<void> failed = std::unexpected(Error("Connection refused").context("HTTP GET https://h/x"));
  const RunUpdateProgress bad = finished_message(failed, "log\n");
  EXPECT_EQ(bad.kind(), KIND_FINISHED);
  EXPECT_EQ(bad.message(), "HTTP GET https://h/x: Connection refused");
  EXPECT_FALSE(bad.success());
  EXPECT_EQ(bad.exit_code(), 1);
  EXPECT_EQ(bad.log(), "log\n");
}

TEST(FinishedMessage, WorkerFailureHasExitCodeMinusOneAsATenByteVarint) {
  const RunUpdateProgress failed = worker_failed_message("task panicked: boom");
  EXPECT_EQ(failed.kind(), KIND_FINISHED);
  EXPECT_EQ(failed.message(), "blocking task join: task panicked: boom");
  EXPECT_FALSE(failed.success());
  EXPECT_EQ(failed.exit_code(), -1);
  EXPECT_EQ(failed.log(), "");
  const std::string message = "blocking task join: task panicked: boom";
  EXPECT_EQ(encode_message(failed), std::string("\x08\x03\x32") + static_cast<char>(message.size()) + message +
                                        std::string("\x48\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11));
}

TEST(CutRunLog, KeepsLogsUpToTheLimitAndCutsLongerOnes) {
  const std::string exact(LOG_LIMIT_BYTES, 'a');
  EXPECT_EQ(cut_run_log(exact), exact);
  EXPECT_EQ(cut_run_log(""), "");

  const std::string longer = exact + "b";
  const std::string cut = cut_run_log(longer);
  EXPECT_EQ(cut.size(), 120'017u);
  EXPECT_EQ(cut, exact + "\n\xE2\x80\xA6 (truncated)\n");
  EXPECT_EQ(LOG_CUT_MARKER.size(), 17u);
}

TEST(CutRunLog, NeverCutsInsideACharacter) {
  // "…" is three bytes; place one across the limit in each possible way.
  for (size_t before = 1; before <= 3; ++before) {
    SCOPED_TRACE(before);
    const std::string head(LOG_LIMIT_BYTES - before, 'a');
    const std::string log = head + "\u2026" + std::string(10, 'z');
    const std::string cut = cut_run_log(log);
    const std::string kept = before == 3 ? head + "\u2026" : head;
    EXPECT_EQ(cut, kept + std::string(LOG_CUT_MARKER));
  }
  // A four-byte character ending exactly at the limit is kept whole.
  const std::string log = std::string(LOG_LIMIT_BYTES - 4, 'a') + "\U0001F600" + "tail";
  EXPECT_EQ(cut_run_log(log), std::string(LOG_LIMIT_BYTES - 4, 'a') + "\U0001F600" + std::string(LOG_CUT_MARKER));
}

TEST(CutRunLog, ReplacesInvalidUtf8SoTheFieldStaysText) {
  EXPECT_EQ(cut_run_log("ok \xff\n"), "ok \xEF\xBF\xBD\n");
}

}  // namespace
}  // namespace nuvek
