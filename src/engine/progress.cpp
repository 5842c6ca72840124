#include "engine/progress.h"


namespace nuvek {
namespace {

Progress phase(std::string_view binary, std::string_view phase_name, std::string text, std::string message) {
  ProgressEvent event = {{"ty", "phase"}, {"binary", binary}, {"phase", phase_name}, {"message", std::move(message)}};
  return {std::move(text), std::move(event)};
}

// Events whose text line and "message" are the same.
Progress phase(std::string_view binary, std::string_view phase_name, std::string text) {
  std::string message = text;
  return phase(binary, phase_name, std::move(text), std::move(message));
}

}  // namespace

std::string serialize_event(const ProgressEvent& event) {
  // Every string we put in is valid UTF-8; replacing guards against a bug
  // turning into an exception inside a sink.
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit(ProgressSink& sink, Progress progress) { sink(progress.text, std::move(progress.event)); }

Progress plan_event(std::span<const std::string> targets) {
  std::string text = "Planned " + std::to_string(targets.size()) + " binary update(s)";
  ProgressEvent event = {{"ty", "plan"},
                         {"steps", targets.size()},
                         {"targets", nlohmann::json::array()},
                         {"message", text}};
  for (const auto& target : targets) event["targets"].push_back(target);
  return {std::move(text), std::move(event)};
}

Progress step_event(size_t step, size_t steps, std::string_view binary) {
  std::string text = "nuvek-edge-updater: [" + std::to_string(step) + "/" + std::to_string(steps) + "] updating '" + std::string(binary) + "' \u2026";
  ProgressEvent event = {{"ty", "step"}, {"phase", "start"}, {"binary", binary},
                         {"step", step}, {"steps", steps},   {"message", text}};
  return {std::move(text), std::move(event)};
}

Progress download_event(std::string_view binary, std::string_view url) {
  return phase(binary, "download", "Downloading " + std::string(url));
}

Progress stage_event(std::string_view binary, size_t size, std::string_view staging_path) {
  return phase(binary, "stage", "Staged " + std::to_string(size) + " bytes to " + std::string(staging_path));
}

Progress systemd_stop_event(std::string_view binary, std::string_view unit) {
  return phase(binary, "systemd_stop", "systemctl stop " + std::string(unit) + " (sudo -n; may take up to ~3 min)",
               "Stopping " + std::string(unit) + " (sudo -n + timeout)");
}

Progress no_unit_event(std::string_view binary) {
  return phase(binary, "install", "No systemd unit for this binary; replacing file only",
               "No systemd unit; replacing binary file only");
}

Progress install_event(std::string_view binary, std::string_view staging_path, std::string_view installed_path) {
  return phase(binary, "install", "Installing " + std::string(staging_path) + " -> " + std::string(installed_path),
               "Install " + std::string(staging_path) + " -> " + std::string(installed_path));
}

Progress systemd_start_event(std::string_view binary, std::string_view unit) {
  return phase(binary, "systemd_start", "systemctl start " + std::string(unit) + " (sudo -n; may take up to ~3 min)",
               "Starting " + std::string(unit) + " (sudo -n + timeout)");
}

Progress done_target_event(std::string_view binary) {
  return phase(binary, "done_target", "nuvek-edge-updater: '" + std::string(binary) + "' updated successfully",
               "'" + std::string(binary) + "' updated successfully");
}

Progress all_done_event(size_t steps) {
  std::string text = "All " + std::to_string(steps) + " targets finished successfully";
  ProgressEvent event = {{"ty", "phase"}, {"phase", "all_done"}, {"message", text}};
  return {std::move(text), std::move(event)};
}

}  // namespace nuvek
