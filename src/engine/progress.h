// Progress events: one typed record per kind of event, the text line a person
// reads beside it, the sink that receives both, one builder per event, and
// the record's JSON form.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuvek {

// "plan": once, before any binary is touched.
struct PlanEvent {
  std::vector<std::string> targets;  // in run order; "steps" is their number
  std::string message;
};

// "step", phase "start": before each binary's update.
struct StepEvent {
  std::string binary;
  size_t step = 0;  // 1-based
  size_t steps = 0;
  std::string message;
};

enum class Phase { download, stage, systemd_stop, install, systemd_start, done_target, all_done };

// "phase": one phase of a binary's update, or the plan's closing all_done,
// which names no binary.
struct PhaseEvent {
  Phase phase;
  std::optional<std::string> binary;
  std::string message;
};

using ProgressEvent = std::variant<PlanEvent, StepEvent, PhaseEvent>;

// The names a program sees: the kind ("ty": "plan", "step", "phase") and the
// phase ("start" for a step, the phase's own name, none for a plan).
std::string_view event_type(const ProgressEvent& event);
std::optional<std::string_view> event_phase(const ProgressEvent& event);

// Called once per event, synchronously, on the thread that runs the plan.
// The text is lent for the call; the event is handed over.
using ProgressSink = std::function<void(std::string_view text, ProgressEvent event)>;

// One moment of a run in both of its forms.
struct Progress {
  std::string text;
  ProgressEvent event;
};

// The JSON line that programs read (one-shot JSON-lines output), a fixed
// format: compact, keys in byte order ("binary", "message", "phase", "step",
// "steps", "targets", "ty"), only the keys the kind carries, non-ASCII
// unescaped, control characters escaped (\b \t \n \f \r, otherwise \u00xx).
std::string serialize_event(const ProgressEvent& event);

// Hands `progress` to `sink`.
void emit(ProgressSink& sink, Progress progress);

// The event catalogue, in the order a plan emits them. Their texts are fixed:
// the HMI shows each "message", and people and scripts read the text lines.
Progress plan_event(std::span<const std::string> targets);
Progress step_event(size_t step, size_t steps, std::string_view binary);
Progress download_event(std::string_view binary, std::string_view url);
Progress stage_event(std::string_view binary, size_t size, std::string_view staging_path);
Progress systemd_stop_event(std::string_view binary, std::string_view unit);
Progress no_unit_event(std::string_view binary);
Progress install_event(std::string_view binary, std::string_view staging_path, std::string_view installed_path);
Progress systemd_start_event(std::string_view binary, std::string_view unit);
Progress done_target_event(std::string_view binary);
Progress all_done_event(size_t steps);

}  // namespace nuvek
