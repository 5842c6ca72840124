// How a fuzz target reports a broken property: the reason on standard error,
// then abort(), which libFuzzer records as a crash together with its input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nuvek::fuzzing {

[[noreturn]] inline void fail(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  std::abort();
}

}  // namespace nuvek::fuzzing
