/*
 * Runs programs for tests and watches what they do. Each start goes through merged_environment, so
 * a child gets the test's own environment with the given edits applied. run_program blocks until
 * the program ends under coreutils timeout. BackgroundProgram leaves the child running, with its
 * output going to files in its own TempDir, until wait() reaps it. wait_for_exit and wait_until
 * block on pidfd and inotify descriptors instead of sleeping, and the remaining helpers set the
 * environment for a scope and read, write and inspect files.
 */
#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/child_process.h"
#include "engine/unique_fd.h"

extern char** environ;

namespace nuvek::testing {
std::vector<std::string> merged_environment(const EnvEdits& edits) {
  // A map keeps one value per name and yields entries sorted by name; an entry without '=' is
  // skipped.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : edits) {
    // Example: {"HOME": nullopt, "LANG": "C"} removes HOME and sets or overwrites LANG.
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
  // A child ended by a signal reports 128 plus the signal number, e.g. 143 for SIGTERM.
  result.exit_status = output->exit_code ? *output->exit_code : 128 + output->signal;
  result.out = std::move(output->stdout_bytes);
  result.err = std::move(output->stderr_bytes);
  return result;
}

std::string read_line(int fd, std::chrono::steady_clock::duration limit) {
  // One deadline bounds the whole call; each poll gets only the time still left.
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
  // Bytes after the first line feed are dropped: reading "8443\nnext" returns "8443".
  return received.substr(0, received.find('\n'));
}

std::optional<int> wait_for_exit(int pid, std::chrono::milliseconds limit) {
  // A pidfd becomes readable when the child ends: a bounded wait without polling.
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) throw std::runtime_error("pidfd_open");
  pollfd ready = {pidfd.get(), POLLIN, 0};
  int polled;
  while ((polled = ::poll(&ready, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  // On a timeout the child is left unreaped, so a later call can wait for it again.
  if (polled <= 0) return std::nullopt;
  auto exit = wait_child(pid);
  if (!exit) throw std::runtime_error("waitpid: " + exit.error().one_line());
  return exit->exit_code ? *exit->exit_code : 128 + exit->signal;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const EnvEdits& env) {
  // dir_ is declared before pid_, so the temporary folder exists before these files are opened in
  // it; O_TRUNC empties them on each start.
  const UniqueFd out(::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const UniqueFd err(::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid() || !err.valid()) throw std::runtime_error("open output files in " + dir_.path().string());
  auto pid = spawn_child(argv, {.environment = merged_environment(env), .stdout_fd = out.get(), .stderr_fd = err.get()});
  if (!pid) throw std::runtime_error("start " + argv.at(0) + ": " + pid.error().one_line());
  pid_ = *pid;
}

BackgroundProgram::~BackgroundProgram() {
  // After wait() the pid is reaped and may already belong to another process, so it must not be
  // signalled.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  (void)wait_child(pid_);
}

void BackgroundProgram::signal(int signal) const { ::kill(pid_, signal); }

RunResult BackgroundProgram::wait(std::chrono::seconds limit) {
  RunResult result;
  std::optional<int> status = wait_for_exit(pid_, limit);
  if (!status) {
    ::kill(pid_, SIGKILL);
    // Killed once the limit passes, then given up to 10 more seconds to be reaped; if even that
    // fails, exit_status is -1.
    status = wait_for_exit(pid_, std::chrono::seconds(10));
  }
  reaped_ = true;
  result.exit_status = status.value_or(-1);
  // Output is read only after the program has ended, so the files are complete.
  result.out = read_file(dir_ / "stdout");
  result.err = read_file(dir_ / "stderr");
  return result;
}

bool wait_until(const std::filesystem::path& folder, const std::function<bool()>& done,
                std::chrono::milliseconds limit) {
  const UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd.valid()) throw std::runtime_error("inotify_init1");
  ::inotify_add_watch(fd.get(), folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done() is checked first, so a condition that already holds returns at once without waiting for
  // any event.
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) > 0) {
      char events[4096];
      // The descriptor is non-blocking, so this drains every queued event and then stops; the next
      // poll then waits for a new change.
      while (::read(fd.get(), events, sizeof events) > 0) {
      }
    }
  }
  return true;
}

bool wait_for_line(const std::filesystem::path& path, const std::string& line, std::chrono::milliseconds limit) {
  // A missing file yields no lines and so false; a line must match exactly, without its line feed.
  const auto has_line = [&] {
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) {
      if (text == line) return true;
    }
    return false;
  };
  // The parent folder is watched because the file may not exist yet when the wait starts.
  return wait_until(path.parent_path(), has_line, limit);
}

std::filesystem::path updater_path() { return NUVEK_UPDATER_PATH; }

RunResult run_updater(const std::vector<std::string>& args, const EnvEdits& env) {
  std::vector<std::string> argv = {updater_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Runs with run_program's default limit of 120 seconds.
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
    // The old value, or nullopt when unset, is saved before each edit so the destructor can
    // restore it or unset it again.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    set_env(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  // Restored in the reverse order of application.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env(it->first, it->second);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nuvek-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder with access
  // for its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are ignored, so the destructor never throws.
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
  // Checked after writing, so a failed open and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Sorted because directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
  // Masks off the file type: a regular file with mode 0100755 gives 0755.
  return st.st_mode & 07777;
}

}  // namespace nuvek::testing
