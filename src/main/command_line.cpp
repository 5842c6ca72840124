/*
 * Turns argv into UpdaterArgs with CLI11, after a pass over the raw arguments that requires UTF-8
 * and rejects or rewrites forms CLI11 would read differently. A usage error prints a short message
 * naming the program to standard error and exits with 2; --help prints the help and exits with 0.
 */
#include "main/command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "engine/text.h"

namespace nuvek {
namespace {

constexpr const char* kAbout = "Pi edge firmware deploy engine (gRPC for HMI; optional one-shot for automation).";

[[noreturn]] void exit_with_usage_error(const std::string& program, const std::string& what) {
  std::cerr << "error: " << what << "\n\n"
            << "Usage: " << program << " [OPTIONS]\n\n"
            << "For more information, try '--help'.\n";
  std::cerr.flush();
  std::exit(2);
}

}  // namespace

UpdaterArgs parse_updater_args(int argc, char** argv) {
  // The name shown in messages is argv[0]'s file name passed through utf8_lossy, or the fixed name
  // when argv is empty.
  const std::string program =
      argc > 0 ? utf8_lossy(std::filesystem::path(argv[0]).filename().native()) : "nuvek-edge-updater";

  std::vector<std::string> arguments;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!is_valid_utf8(arg)) exit_with_usage_error(program, "invalid UTF-8 was detected in one or more arguments");
    arguments.emplace_back(arg);
    // After "--", arguments are still checked for UTF-8 but no longer treated as options.
    if (options_ended) continue;
    if (arg == "--") options_ended = true;
    // CLI11 lets a flag take "=true"/"=false"; --all is a plain switch.
    if (arg.starts_with("--all=")) exit_with_usage_error(program, "--all: the switch takes no value");
    // CLI11 reads "--binary=" as "--binary" and then takes the next argument
    // as its value; nothing after the '=' is an empty value.
    if (arg == "--binary=" || arg == "--base-url=") {
      // "--binary=" becomes "--binary" followed by "", so the option gets an empty value instead
      // of taking the next argument.
      arguments.back().pop_back();
      arguments.emplace_back();
    }
  }
  std::reverse(arguments.begin(), arguments.end());  // CLI11 reads them last to first

  UpdaterArgs args;
  CLI::App app(kAbout, program);
  app.set_help_flag("-h,--help", "Print help");
  // A repeated option is a parse error, except --binary, whose occurrences are all collected.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("--all", args.all)->disable_flag_override()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--binary", args.binary)
      ->type_name("BINARY")
      ->type_size(1)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--base-url", args.base_url)->type_name("BASE_URL")->expected(1);

  try {
    app.parse(std::move(arguments));
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    std::exit(0);
  } catch (const CLI::ParseError& error) {
    exit_with_usage_error(program, error.what());
  }
  return args;
}

}  // namespace nuvek
