/*
 * Looks binary names up in CATALOGUE by a linear scan and turns either --all or caller-supplied
 * names into the update's target list. Both front doors end in ordered_target_binaries, which
 * splits each value at commas, trims the pieces, fails on the first unknown name, drops repeats
 * and moves entries marked last to the end.
 */
#include "engine/catalogue.h"

#include <algorithm>
#include <set>

#include "engine/text.h"

namespace nuvek {

namespace {

const CatalogueEntry* find_entry(std::string_view name) {
  const auto* entry = std::find_if(CATALOGUE.begin(), CATALOGUE.end(), [&](const auto& e) { return e.name == name; });
  return entry != CATALOGUE.end() ? entry : nullptr;
}

}  // namespace

bool is_allowed_binary(std::string_view name) { return find_entry(name) != nullptr; }

std::string unsupported_binary_message(std::string_view name) {
  // Fixed text: the one-shot mode prints it for automation, the HMI shows it as INVALID_ARGUMENT.
  std::string message = "Unsupported binary '" + std::string(name) + "'. Allowed: ";
  for (const auto& entry : CATALOGUE) {
    // Comparing addresses rather than names puts a separator before every entry except the first.
    if (&entry != &CATALOGUE.front()) message += ", ";
    message += entry.name;
  }
  return message;
}

std::optional<std::string_view> systemd_unit_for(std::string_view binary) {
  const CatalogueEntry* entry = find_entry(binary);
  if (entry == nullptr || entry->unit.empty()) return std::nullopt;
  return entry->unit;
}

Result<std::vector<std::string>> ordered_target_binaries(bool all, std::span<const std::string> binaries) {
  std::vector<std::string> candidates;
  if (all) {
    candidates.assign(ALLOWED_BINARIES.begin(), ALLOWED_BINARIES.end());
  } else {
    for (const auto& value : binaries) {
      std::string_view rest = value;
      while (true) {
        // With no comma, substr(0, npos) takes the whole rest; "a, ,b," yields "a" and "b" because
        // empty pieces are dropped.
        const size_t comma = rest.find(',');
        const std::string_view piece = trim_white_space(rest.substr(0, comma));
        if (!piece.empty()) candidates.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // Fixed text: printed by the one-shot mode, shown by the HMI as INVALID_ARGUMENT.
  if (candidates.empty()) return fail("No binaries to update: use --all or --binary <name>");

  // Example: task-engine, map-daemon, task-engine gives targets task-engine, map-daemon, and then
  // the partition makes it map-daemon, task-engine; find_entry cannot return null there, since
  // each target passed is_allowed_binary.
  std::vector<std::string> targets;
  std::set<std::string, std::less<>> seen;
  for (auto& candidate : candidates) {
    if (!is_allowed_binary(candidate)) return fail(unsupported_binary_message(candidate));
    // A repeat fails the insert, so the first occurrence fixes the order.
    if (seen.insert(candidate).second) targets.push_back(std::move(candidate));
  }
  // The binaries marked `last` move to the end; everything keeps its relative order.
  std::stable_partition(targets.begin(), targets.end(),
                        [](const std::string& name) { return !find_entry(name)->last; });
  return targets;
}

Result<std::vector<std::string>> ordered_targets_from_binary_field(std::string_view field) {
  const std::string_view trimmed = trim_white_space(field);
  // The word is matched after trimming, so " ALL " selects the whole catalogue too.
  if (equals_ignoring_ascii_case(trimmed, "all")) return ordered_target_binaries(true, {});
  // Fixed text: the HMI shows it as INVALID_ARGUMENT.
  if (trimmed.empty()) return fail("binary is required (one name, comma-separated names, or `all`)");
  const std::string single(trimmed);
  // A one-element span makes a comma-separated field split exactly as a command-line value does.
  return ordered_target_binaries(false, std::span(&single, 1));
}

}  // namespace nuvek
