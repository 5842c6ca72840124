#include "grpc/progress_mapping.h"

#include <limits>
#include <variant>

#include "engine/text.h"
#include "grpc/progress_mapping_internal.h"

namespace nuvek {

using nuvek_edge_updater::RunUpdateProgress;

namespace {

// Every string we send must be valid UTF-8 (clients refuse the message
// otherwise), hence utf8_lossy on each text below.

// The part of a kind 2 message that every event has; the caller adds the
// counts and the binary.
RunUpdateProgress progress(std::string_view type, std::string_view phase, std::string_view message) {
  RunUpdateProgress out;
  out.set_kind(KIND_PROGRESS);
  out.set_phase(utf8_lossy(phase));
  out.set_message(utf8_lossy(message));
  out.set_log_line("[" + utf8_lossy(type) + "] " + out.message());
  return out;
}

// A count as the wire carries it: its low 32 bits, read as int32.
int32_t wire_count(uint64_t count) {
  return static_cast<int32_t>(static_cast<uint32_t>(count & std::numeric_limits<uint32_t>::max()));
}

void add_fields(RunUpdateProgress& out, const PlanEvent& event) { out.set_steps(wire_count(event.targets.size())); }

void add_fields(RunUpdateProgress& out, const StepEvent& event) {
  out.set_step(wire_count(event.step));
  out.set_steps(wire_count(event.steps));
  out.set_binary(utf8_lossy(event.binary));
}

void add_fields(RunUpdateProgress& out, const PhaseEvent& event) {
  if (event.binary) out.set_binary(utf8_lossy(*event.binary));
}

const std::string& message_of(const ProgressEvent& event) {
  return std::visit([](const auto& kind) -> const std::string& { return kind.message; }, event);
}

// A string member of `event`, if it is there and holds a string.
const std::string* string_member(const nlohmann::json& event, const char* key) {
  const auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A non-negative integer member reduced to its low 32 bits; 0 for anything else.
int32_t count_member(const nlohmann::json& event, const char* key) {
  const auto it = event.find(key);
  if (it == event.end()) return 0;
  uint64_t value;
  if (it->is_number_unsigned()) {
    value = it->get<uint64_t>();
  } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    value = static_cast<uint64_t>(it->get<int64_t>());
  } else {
    return 0;
  }
  return wire_count(value);
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

RunUpdateProgress finished(bool success, int32_t exit_code, std::string message, std::string log) {
  RunUpdateProgress out;
  out.set_kind(KIND_FINISHED);
  out.set_message(std::move(message));
  out.set_success(success);
  out.set_exit_code(exit_code);
  out.set_log(std::move(log));
  return out;
}

}  // namespace

RunUpdateProgress started_message() {
  RunUpdateProgress out;
  out.set_kind(KIND_STARTED);
  out.set_message("Starting edge update\u2026");  // fixed text: the HMI shows it
  return out;
}

RunUpdateProgress progress_message(const ProgressEvent& event) {
  const std::string_view type = event_type(event);
  RunUpdateProgress out = progress(type, event_phase(event).value_or(type), message_of(event));
  std::visit([&](const auto& kind) { add_fields(out, kind); }, event);
  return out;
}

std::optional<RunUpdateProgress> map_json_to_progress(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  const std::string* type = string_member(event, "ty");
  if (type == nullptr) return std::nullopt;
  const std::string* binary = string_member(event, "binary");
  const std::string* phase = string_member(event, "phase");
  const std::string* message = string_member(event, "message");

  RunUpdateProgress out = progress(*type, phase != nullptr ? *phase : *type, message != nullptr ? *message : *type);
  out.set_step(count_member(event, "step"));
  out.set_steps(count_member(event, "steps"));
  if (binary != nullptr) out.set_binary(utf8_lossy(*binary));
  return out;
}

RunUpdateProgress finished_message(const Result<void>& outcome, std::string_view run_log) {
  // Fixed texts, here and below: the HMI shows them as the outcome.
  if (outcome) return finished(true, 0, "nuvek-edge-updater finished successfully", cut_run_log(run_log));
  return finished(false, 1, utf8_lossy(outcome.error().one_line()), cut_run_log(run_log));
}

RunUpdateProgress worker_failed_message(std::string_view description) {
  return finished(false, -1, utf8_lossy("blocking task join: " + std::string(description)), "");
}

std::string cut_run_log(std::string_view log) {
  std::string text = utf8_lossy(log);
  if (text.size() <= LOG_LIMIT_BYTES) return text;
  // text[cut] is the first byte left out; while it continues a character, that
  // character started inside the kept part and goes too.
  size_t cut = LOG_LIMIT_BYTES;
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  text.resize(cut);
  text += LOG_CUT_MARKER;
  return text;
}

}  // namespace nuvek
