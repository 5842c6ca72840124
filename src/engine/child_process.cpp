/*
 * Starts child processes with posix_spawnp, reaps them with waitpid, and runs a command to its end
 * with both output streams captured. SpawnSetup holds the file actions and attributes for one
 * spawn and destroys them when it goes out of scope. run_captured joins two pipes, spawn_child,
 * read_both and wait_child, and the caller of spawn_child owns the returned pid until it is
 * reaped.
 */
#include "engine/child_process.h"

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include "engine/unique_fd.h"

// Passed to the child when the setup supplies no environment of its own.
extern char** environ;

namespace nuvek {
namespace {

// The spawn settings: the three standard streams, nothing else open; default
// SIGPIPE and an empty signal mask; optionally a process group of its own.
class SpawnSetup {
 public:
  // Each step runs only while error_ is still 0, so error() reports the first failing call; both
  // objects are destroyed whatever failed.
  explicit SpawnSetup(const ChildSetup& setup) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    if (setup.stdin_fd < 0) {
      error_ = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else {
      error_ = ::posix_spawn_file_actions_adddup2(&actions_, setup.stdin_fd, STDIN_FILENO);
    }
    if (error_ == 0) error_ = ::posix_spawn_file_actions_adddup2(&actions_, setup.stdout_fd, STDOUT_FILENO);
    if (error_ == 0) error_ = ::posix_spawn_file_actions_adddup2(&actions_, setup.stderr_fd, STDERR_FILENO);
    // Runs after the dup2 actions, so the child keeps only descriptors 0 to 2, not the parent's
    // pipe read ends.
    if (error_ == 0) error_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);

    // SIGPIPE is reset to its default action in the child even if this process ignores it, and the
    // empty mask unblocks every signal.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (setup.own_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 makes the child's own pid its process group id.
      if (error_ == 0) error_ = ::posix_spawnattr_setpgroup(&attributes_, 0);
    }
    if (error_ == 0) error_ = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (error_ == 0) error_ = ::posix_spawnattr_setsigmask(&attributes_, &mask);
    if (error_ == 0) error_ = ::posix_spawnattr_setflags(&attributes_, flags);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }

  int error() const { return error_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  int error_ = 0;
};

// NUL-terminated pointers into `strings`, which must outlive them.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  // The trailing nullptr ends the array as posix_spawnp requires for argv and envp.
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads both pipes until both reach end of file. Returns 0 or the errno of
// the failed poll or read.
int read_both(UniqueFd& out, UniqueFd& err, std::string& out_bytes, std::string& err_bytes) {
  std::array<char, 65536> buffer;
  UniqueFd* ends[2] = {&out, &err};
  std::string* sinks[2] = {&out_bytes, &err_bytes};
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  // Runs until both ends are retired to -1; poll waits with no time-out.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      // revents may hold POLLHUP instead of POLLIN; the read then returns any remaining bytes or
      // 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0) {
        ends[i]->reset();
        fds[i].fd = -1;  // poll ignores negative descriptors
      } else if (errno != EINTR) {
        return errno;
      }
    }
  }
  return 0;
}

}  // namespace

Result<pid_t> spawn_child(const std::vector<std::string>& argv, const ChildSetup& setup) {
  if (argv.empty()) return std::unexpected(os_error(EINVAL));
  const std::vector<char*> c_argv = c_strings(argv);
  std::vector<char*> c_env;
  if (setup.environment) c_env = c_strings(*setup.environment);

  const SpawnSetup spawn_setup(setup);
  // The posix_spawn functions return an error number instead of setting errno.
  if (spawn_setup.error() != 0) return std::unexpected(os_error(spawn_setup.error()));
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, c_argv[0], spawn_setup.actions(), spawn_setup.attributes(), c_argv.data(),
                                     setup.environment ? c_env.data() : environ);
  if (spawned != 0) return std::unexpected(os_error(spawned));
  return pid;
}

Result<ChildExit> wait_child(pid_t pid) {
  int status = 0;
  // Only EINTR is retried; any other failure is returned.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  ChildExit exit;
  // With options 0 waitpid reports only ended children, so exactly one of these two branches
  // applies.
  if (WIFEXITED(status)) {
    exit.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

Result<CommandOutput> run_captured(const std::vector<std::string>& argv,
                                   const std::optional<std::vector<std::string>>& environment) {
  auto out = make_pipe();
  if (!out) return std::unexpected(std::move(out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(std::move(err.error()));

  // stdin_fd keeps its default -1, so the child reads /dev/null.
  const ChildSetup setup{.environment = environment,
                         .stdout_fd = out->write_end.get(),
                         .stderr_fd = err->write_end.get()};
  auto pid = spawn_child(argv, setup);
  if (!pid) return std::unexpected(std::move(pid.error()));
  // Only the child holds the write ends now, so end of file means it closed them.
  out->write_end.reset();
  err->write_end.reset();

  CommandOutput output;
  const int read_error = read_both(out->read_end, err->read_end, output.stdout_bytes, output.stderr_bytes);
  // On a read failure the child sees its pipes close; reap it all the same.
  out->read_end.reset();
  err->read_end.reset();

  // Reaped before the read error is returned, so no zombie remains; a read error takes precedence
  // over a wait error.
  auto exit = wait_child(*pid);
  if (read_error != 0) return std::unexpected(os_error(read_error));
  if (!exit) return std::unexpected(std::move(exit.error()));
  output.exit_code = exit->exit_code;
  output.signal = exit->signal;
  return output;
}

}  // namespace nuvek
