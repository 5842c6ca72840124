/*
 * Builds progress events for an update run and turns them into JSON lines. Each builder returns a
 * Progress that pairs the human-readable text with a typed event; most phase events go through the
 * phase helper, and emit hands both forms to a sink. event_type and event_phase map the variant to
 * the "ty" and "phase" names. to_json adds those names after the kind's own fields, and
 * serialize_event dumps the result compactly.
 */
#include "engine/progress.h"

#include <nlohmann/json.hpp>

namespace nuvek {
namespace {

// Merges several lambdas into one visitor for std::visit; each alternative picks its own
// operator() by overload resolution.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::download: return "download";
    case Phase::stage: return "stage";
    case Phase::systemd_stop: return "systemd_stop";
    case Phase::install: return "install";
    case Phase::systemd_start: return "systemd_start";
    case Phase::done_target: return "done_target";
    case Phase::all_done: return "all_done";
  }
  // Unreached for any listed Phase; it gives a value outside the enum something to return.
  return "";
}

Progress phase(std::string_view binary, Phase kind, std::string text, std::string message) {
  // The binary is always set here; only all_done_event builds a PhaseEvent without one.
  return {std::move(text), PhaseEvent{.phase = kind, .binary = std::string(binary), .message = std::move(message)}};
}

// Events whose text line and "message" are the same.
Progress phase(std::string_view binary, Phase kind, std::string text) {
  // Copied, not moved, because the same text serves as both the line and the message.
  std::string message = text;
  return phase(binary, kind, std::move(text), std::move(message));
}

// nlohmann::json keeps object keys in a std::map, so they come out in byte order.
nlohmann::json to_json(const ProgressEvent& event) {
  nlohmann::json out = std::visit(
      Overloaded{
          [](const PlanEvent& e) {
            // "steps" is derived from the target count, e.g. three targets give steps 3.
            return nlohmann::json{{"steps", e.targets.size()}, {"targets", e.targets}, {"message", e.message}};
          },
          [](const StepEvent& e) {
            return nlohmann::json{{"binary", e.binary}, {"step", e.step}, {"steps", e.steps}, {"message", e.message}};
          },
          [](const PhaseEvent& e) {
            nlohmann::json fields = {{"message", e.message}};
            // all_done carries no binary, so its JSON has no "binary" key.
            if (e.binary) fields["binary"] = *e.binary;
            return fields;
          },
      },
      event);
  // Added after the kind's fields; the output's key order comes from the map, not from insertion
  // order.
  out["ty"] = event_type(event);
  // A plan has no phase, so its object lacks the "phase" key; a step gets "start".
  if (const auto phase = event_phase(event)) out["phase"] = *phase;
  return out;
}

}  // namespace

std::string_view event_type(const ProgressEvent& event) {
  return std::visit(Overloaded{
                        [](const PlanEvent&) { return std::string_view("plan"); },
                        [](const StepEvent&) { return std::string_view("step"); },
                        [](const PhaseEvent&) { return std::string_view("phase"); },
                    },
                    event);
}

std::optional<std::string_view> event_phase(const ProgressEvent& event) {
  return std::visit(Overloaded{
                        [](const PlanEvent&) -> std::optional<std::string_view> { return std::nullopt; },
                        [](const StepEvent&) -> std::optional<std::string_view> { return "start"; },
                        [](const PhaseEvent& e) -> std::optional<std::string_view> { return phase_name(e.phase); },
                    },
                    event);
}

std::string serialize_event(const ProgressEvent& event) {
  // Every string we put in is valid UTF-8; replacing guards against a bug
  // turning into an exception inside a sink.
  return to_json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text is lent as a view into progress, which lives until the sink returns; the event is moved
// out.
void emit(ProgressSink& sink, Progress progress) { sink(progress.text, std::move(progress.event)); }

Progress plan_event(std::span<const std::string> targets) {
  // The count is the span's length, e.g. two targets give "Planned 2 binary update(s)".
  std::string text = "Planned " + std::to_string(targets.size()) + " binary update(s)";
  PlanEvent event{.targets = {targets.begin(), targets.end()}, .message = text};
  return {std::move(text), std::move(event)};
}

Progress step_event(size_t step, size_t steps, std::string_view binary) {
  // step is 1-based as the caller passes it, e.g. step 2 of 3 for "fw" gives "[2/3] updating 'fw'
  // …" after the prefix.
  std::string text = "nuvek-edge-updater: [" + std::to_string(step) + "/" + std::to_string(steps) + "] updating '" +
                     std::string(binary) + "' \u2026";
  StepEvent event{.binary = std::string(binary), .step = step, .steps = steps, .message = text};
  return {std::move(text), std::move(event)};
}

Progress download_event(std::string_view binary, std::string_view url) {
  return phase(binary, Phase::download, "Downloading " + std::string(url));
}

Progress stage_event(std::string_view binary, size_t size, std::string_view staging_path) {
  return phase(binary, Phase::stage, "Staged " + std::to_string(size) + " bytes to " + std::string(staging_path));
}

Progress systemd_stop_event(std::string_view binary, std::string_view unit) {
  // The text and the message differ here, so the four-argument phase is used.
  return phase(binary, Phase::systemd_stop, "systemctl stop " + std::string(unit) + " (sudo -n; may take up to ~3 min)",
               "Stopping " + std::string(unit) + " (sudo -n + timeout)");
}

Progress no_unit_event(std::string_view binary) {
  // Reported under the install phase, although no unit is stopped or started.
  return phase(binary, Phase::install, "No systemd unit for this binary; replacing file only",
               "No systemd unit; replacing binary file only");
}

Progress install_event(std::string_view binary, std::string_view staging_path, std::string_view installed_path) {
  return phase(binary, Phase::install, "Installing " + std::string(staging_path) + " -> " + std::string(installed_path),
               "Install " + std::string(staging_path) + " -> " + std::string(installed_path));
}

Progress systemd_start_event(std::string_view binary, std::string_view unit) {
  return phase(binary, Phase::systemd_start,
               "systemctl start " + std::string(unit) + " (sudo -n; may take up to ~3 min)",
               "Starting " + std::string(unit) + " (sudo -n + timeout)");
}

Progress done_target_event(std::string_view binary) {
  return phase(binary, Phase::done_target, "nuvek-edge-updater: '" + std::string(binary) + "' updated successfully",
               "'" + std::string(binary) + "' updated successfully");
}

Progress all_done_event(size_t steps) {
  std::string text = "All " + std::to_string(steps) + " targets finished successfully";
  // Built directly instead of through phase, since all_done names no binary.
  PhaseEvent event{.phase = Phase::all_done, .binary = std::nullopt, .message = text};
  return {std::move(text), std::move(event)};
}

}  // namespace nuvek
