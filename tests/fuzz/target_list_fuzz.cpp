// Both target-list front doors. The input is the gRPC binary field as is,
// and, split at newlines, the --binary values of a command line (the first
// byte odd: --all given too). An accepted list holds only catalogue names,
// each once, with task-engine last.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/catalogue.h"
#include "fuzz/fuzz_failure.h"

namespace {

void check_accepted(const std::vector<std::string>& targets) {
  if (targets.empty()) {
    nuvek::fuzzing::fail("accepted an empty target list");
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!nuvek::is_allowed_binary(targets[i])) {
      nuvek::fuzzing::fail("accepted '" + targets[i] + "'");
    }
    if (std::count(targets.begin(), targets.end(), targets[i]) != 1) {
      nuvek::fuzzing::fail("'" + targets[i] + "' listed twice");
    }
    if (targets[i] == "task-engine" && i + 1 != targets.size()) {
      nuvek::fuzzing::fail("task-engine is not last");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto targets = nuvek::ordered_targets_from_binary_field(input)) check_accepted(*targets);

  std::vector<std::string> values;
  const bool all = size > 0 && (data[0] & 1) != 0;
  std::string_view rest = size > 0 ? input.substr(1) : input;
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    values.emplace_back(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  if (auto targets = nuvek::ordered_target_binaries(all, values)) check_accepted(*targets);
  return 0;
}
