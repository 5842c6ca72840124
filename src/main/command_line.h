// The command line: three options parsed into UpdaterArgs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nuvek {

struct UpdaterArgs {
  bool all = false;                 // --all
  std::vector<std::string> binary;  // each --binary value as typed, in order
  std::optional<std::string> base_url;  // --base-url as typed

  // One-shot when --all or any --binary was given; the gRPC server otherwise.
  bool one_shot() const { return all || !binary.empty(); }
};

// Parses argv. Help ends the process with status 0 (help on stdout); any
// parse error ends it with status 2 (message, usage and a hint on stderr).
UpdaterArgs parse_updater_args(int argc, char** argv);

}  // namespace nuvek
