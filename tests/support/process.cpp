#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/child_process.h"

extern char** environ;

namespace nuvek::testing {
std::vector<std::string> merged_environment(const EnvEdits& edits) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : edits) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

RunResult run_program(const std::vector<std::string>& argv, const EnvEdits& env, std::chrono::seconds limit) {
  // `timeout` bounds the run and finds argv[0] through the child's own PATH.
  std::vector<std::string> bounded = {"timeout", "-s", "KILL", std::to_string(limit.count())};
  bounded.insert(bounded.end(), argv.begin(), argv.end());
  auto output = run_captured(bounded, merged_environment(env));
  if (!output) throw std::runtime_error("run " + argv.at(0) + ": " + output.error().one_line());
  RunResult result;
  result.exit_status = output->exit_code ? *output->exit_code : 128 + output->signal;
  result.out = std::move(output->stdout_bytes);
  result.err = std::move(output->stderr_bytes);
  return result;
}

std::string read_line(int fd, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string received;
  while (received.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd poll_fd = {fd, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    received.append(buffer, static_cast<size_t>(n));
  }
  return received.substr(0, received.find('\n'));
}

std::filesystem::path updater_path() { return NUVEK_UPDATER_PATH; }

RunResult run_updater(const std::vector<std::string>& args, const EnvEdits& env) {
  std::vector<std::string> argv = {updater_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env);
}

namespace {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const EnvEdits& edits) {
  for (const auto& [name, value] : edits) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    set_env(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env(it->first, it->second);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nuvek-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
  return st.st_mode & 07777;
}

}  // namespace nuvek::testing
