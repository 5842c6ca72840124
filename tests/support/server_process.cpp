/*
 * Runs the server as a child under setpriv, with standard output on a pipe and standard error in a
 * file in the object's temporary folder; the constructor waits for the first output line. The
 * reaped_ flag is shared by running, wait_for_exit and the destructor, so once one of them has
 * collected the child's status, the others do not wait on that pid again.
 */
#include "support/server_process.h"

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/child_process.h"
#include "grpc/listen_address.h"

namespace nuvek::testing {

// Binds a socket to port 0 so the kernel picks a free port, then reads the port back with
// getsockname. The socket closes on return, so another process may take the port before a test
// uses it.
uint16_t free_loopback_port(bool ipv6) {
  const ListenAddress loopback =
      ipv6 ? ListenAddress::v6(in6addr_loopback, 0) : ListenAddress::v4(in_addr{htonl(INADDR_LOOPBACK)}, 0);
  const UniqueFd fd(::socket(loopback.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (!fd.valid() || ::bind(fd.get(), loopback.sockaddr_ptr(), loopback.sockaddr_length()) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    throw std::runtime_error("bind to a free port");
  }
  return ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

ServerProcess::ServerProcess(const EnvEdits& env, std::chrono::seconds limit, std::vector<std::string> command) {
  auto out = make_pipe();
  if (!out) throw std::runtime_error("pipe: " + out.error().one_line());
  const std::string err_path = (dir_ / "stderr").string();
  const UniqueFd err_fd(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!err_fd.valid()) throw std::runtime_error("open " + err_path);

  // setpriv makes the server die with this test process (it keeps the
  // setting across its exec); the group of its own lets one kill reach
  // whatever the server starts.
  const ChildSetup setup{.environment = merged_environment(env),
                         .stdout_fd = out->write_end.get(),
                         .stderr_fd = err_fd.get(),
                         .own_process_group = true};
  if (command.empty()) command = {updater_path().string()};
  // Prepends the wrapper, so a command such as {"emu", "prog"} runs as setpriv --pdeathsig KILL
  // emu prog.
  command.insert(command.begin(), {"setpriv", "--pdeathsig", "KILL"});
  auto pid = spawn_child(command, setup);
  if (!pid) throw std::runtime_error("start the server: " + pid.error().one_line());
  pid_ = *pid;
  // Closing the parent's copy of the write end lets read_line see end of file when the server
  // exits without printing, which gives the empty banner.
  out->write_end.reset();
  stdout_fd_ = std::move(out->read_end);

  banner_ = read_line(stdout_fd_.get(), limit);
}

ServerProcess::~ServerProcess() {
  // The group is killed even after the server was reaped, since processes it started may outlive
  // it.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);  // whatever the server started in its group
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    (void)wait_child(pid_);
  }
}

void ServerProcess::signal(int signal) const { ::kill(pid_, signal); }

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (reaped_) return std::nullopt;
  auto status = testing::wait_for_exit(pid_, limit);
  reaped_ = status.has_value();
  return status;
}

std::string ServerProcess::stderr_text() const { return read_file(dir_ / "stderr"); }

bool ServerProcess::running() const {
  if (reaped_) return false;
  int status;
  // waitpid returns 0 while the child runs; a returned pid or an error both count as gone, and the
  // status is dropped.
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  reaped_ = true;
  return false;
}

}  // namespace nuvek::testing
