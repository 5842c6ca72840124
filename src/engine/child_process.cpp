#include "engine/child_process.h"

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nuvek {
namespace {

// A descriptor closed at the end of its scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose two ends lie above the standard descriptors, so
// that the child's dup2 onto 0, 1 and 2 can never overwrite one of them.
Result<void> make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  for (Fd* end : {&read_end, &write_end}) {
    if (end->get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(os_error(errno));
    end->reset(moved);
  }
  return {};
}

// The spawn settings: stdin from /dev/null, stdout and stderr to the pipes,
// nothing else open; default SIGPIPE and an empty signal mask in the child.
class SpawnSetup {
 public:
  SpawnSetup(int stdout_fd, int stderr_fd) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    error_ = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error_ == 0) error_ = ::posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO);
    if (error_ == 0) error_ = ::posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO);
    if (error_ == 0) error_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);

    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    if (error_ == 0) error_ = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (error_ == 0) error_ = ::posix_spawnattr_setsigmask(&attributes_, &mask);
    if (error_ == 0) error_ = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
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

// Reads both pipes until both reach end of file. Returns 0 or the errno of
// the failed poll or read.
int read_both(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes) {
  std::array<char, 65536> buffer;
  Fd* ends[2] = {&out, &err};
  std::string* sinks[2] = {&out_bytes, &err_bytes};
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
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

// Waits for `pid` to end, retrying on EINTR. Returns 0 or the errno.
int reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

Result<CommandOutput> run_captured(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(os_error(EINVAL));

  Fd out_read, out_write, err_read, err_write;
  if (auto made = make_pipe(out_read, out_write); !made) return std::unexpected(std::move(made.error()));
  if (auto made = make_pipe(err_read, err_write); !made) return std::unexpected(std::move(made.error()));

  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);

  pid_t pid = -1;
  {
    const SpawnSetup setup(out_write.get(), err_write.get());
    if (setup.error() != 0) return std::unexpected(os_error(setup.error()));
    const int spawned = ::posix_spawnp(&pid, c_argv[0], setup.actions(), setup.attributes(), c_argv.data(), environ);
    if (spawned != 0) return std::unexpected(os_error(spawned));
  }
  // Only the child holds the write ends now, so end of file means it closed them.
  out_write.reset();
  err_write.reset();

  CommandOutput output;
  const int read_error = read_both(out_read, err_read, output.stdout_bytes, output.stderr_bytes);
  // On a read failure the child sees its pipes close; reap it all the same.
  out_read.reset();
  err_read.reset();

  int status = 0;
  const int wait_error = reap(pid, status);
  if (read_error != 0) return std::unexpected(os_error(read_error));
  if (wait_error != 0) return std::unexpected(os_error(wait_error));

  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.signal = WTERMSIG(status);
  }
  return output;
}

}  // namespace nuvek
