// Progress events: the JSON record a program reads, the text line a person
// reads, the sink that receives both, and one builder per kind of event.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuvek {

// A JSON object; nlohmann::json keeps object keys in a std::map, so they are
// always in ascending byte order. The kind of event is under "ty".
using ProgressEvent = nlohmann::json;

// Called once per event, synchronously, on the thread that runs the plan.
// The text is lent for the call; the event is handed over.
using ProgressSink = std::function<void(std::string_view text, ProgressEvent event)>;

// One moment of a run in both of its forms.
struct Progress {
  std::string text;
  ProgressEvent event;
};

// Compact JSON on one line: keys in byte order, non-ASCII unescaped, control
// characters escaped (\b \t \n \f \r, otherwise \u00xx).
std::string serialize_event(const ProgressEvent& event);

// Hands `progress` to `sink`.
void emit(ProgressSink& sink, Progress progress);

// The event catalogue, in the order a plan emits them.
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
