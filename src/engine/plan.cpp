/*
 * Runs each target's update in order, stopping at the first failure or after the target during
 * which a stop signal was deferred.
 */
#include "engine/plan.h"

#include "engine/interruption.h"
#include "engine/update.h"

namespace nuvek {

Result<void> run_plan(std::span<const std::string> targets, const std::optional<std::string>& base_url,
                      const SigningKeys& keys, ProgressSink& sink) {
  emit(sink, plan_event(targets));
  for (size_t i = 0; i < targets.size(); ++i) {
    emit(sink, step_event(i + 1, targets.size(), targets[i]));
    if (auto updated = run_update(targets[i], base_url, keys, sink); !updated) return updated;
    // Checked after each completed target, so the binary just updated is finished and no later
    // target begins.
    if (const auto signal = deferred_stop_signal()) return std::unexpected(interrupted_after(targets[i], *signal));
  }
  if (targets.size() >= 2) emit(sink, all_done_event(targets.size()));
  return {};
}

}  // namespace nuvek
