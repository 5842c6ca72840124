#include "support/https_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace nuvek::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);

// The write end of each server's standard input, by process id. It stays
// open while the server runs; when the test process dies the server sees
// end of file and exits.
std::mutex stdin_mutex;
std::map<int, int> stdin_of_server;

std::filesystem::path script_path() { return std::filesystem::path(NUVEK_TEST_SUPPORT_DIR) / "https_server.py"; }

// Bytes as JSON text, one code point per byte (the server decodes latin-1).
std::string latin1_to_utf8(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The server reports request lines and headers as latin-1 text: back to bytes.
std::string utf8_to_latin1(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xC0 && c <= 0xC3 && i + 1 < text.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

nlohmann::json route_json(const Route& route) {
  nlohmann::json out = {{"status", route.status},
                        {"headers", nlohmann::json::object()},
                        {"body_latin1", latin1_to_utf8(route.body)},
                        {"delay_seconds", route.delay_seconds}};
  for (const auto& [name, value] : route.headers) out["headers"][name] = value;
  if (route.elf_size) out["elf_size"] = *route.elf_size;
  if (route.drop_after) out["drop_after"] = *route.drop_after;
  return out;
}

// Replaces `path` at once, so the server never reads half a file.
void replace_file(const std::filesystem::path& path, const std::string& content) {
  const std::filesystem::path partial = path.string() + ".partial";
  write_file(partial, content);
  std::filesystem::rename(partial, path);
}

// Reads the first line of `fd` within `limit`; empty when none came.
std::string read_line(int fd, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd poll_fd = {fd, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    line.append(buffer, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

void stop_server(int pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(stdin_mutex);
  if (const auto entry = stdin_of_server.find(pid); entry != stdin_of_server.end()) {
    ::close(entry->second);
    stdin_of_server.erase(entry);
  }
}

}  // namespace

HttpsServer::HttpsServer(const std::string& certificate) {
  const std::filesystem::path pki = pki_dir();
  if (pki.empty()) throw std::runtime_error("HttpsServer: this build has no test PKI (NUVEK_EXTRA_ROOTS_PEM)");
  const std::filesystem::path cert = pki / (certificate + ".pem");
  const std::filesystem::path key = pki / (certificate + ".key");
  if (!std::filesystem::exists(cert) || !std::filesystem::exists(key)) {
    throw std::runtime_error("HttpsServer: no certificate '" + certificate + "' in " + pki.string());
  }
  replace_file(state_ / "routes.json", "{}");

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Debian's interpreter (installed with the build dependencies) starts in a
  // fraction of the time a PATH wrapper such as pyenv's takes.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::vector<std::string> args = {python, script_path().string(), "--cert", cert.string(),
                                   "--key",   key.string(),           "--state", state_.path().string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error("spawn python3: " + std::string(std::strerror(spawned)));
  }
  {
    std::lock_guard lock(stdin_mutex);
    stdin_of_server[pid] = in_pipe[1];
  }

  const std::string line = read_line(out_pipe[0], kStartLimit);
  ::close(out_pipe[0]);
  int port = 0;
  std::istringstream(line) >> port;
  if (port <= 0 || port > 65535) {
    stop_server(pid);
    throw std::runtime_error("HttpsServer: " + script_path().string() + " did not report its port (got '" + line + "')");
  }
  pid_ = pid;
  port_ = static_cast<uint16_t>(port);
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) stop_server(pid_);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::set_route(const std::string& path, const Route& route) {
  const std::filesystem::path routes_path = state_ / "routes.json";
  nlohmann::json routes = nlohmann::json::parse(read_file(routes_path));
  routes[latin1_to_utf8(path)] = route_json(route);
  replace_file(routes_path, routes.dump());
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::vector<RecordedRequest> out;
  const std::filesystem::path log_path = state_ / "requests.jsonl";
  if (!std::filesystem::exists(log_path)) return out;
  const std::string log = read_file(log_path);
  // Only whole lines: the server may be writing the last one right now.
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    if (line.empty()) continue;
    const nlohmann::json entry = nlohmann::json::parse(line);
    RecordedRequest request;
    request.method = utf8_to_latin1(entry.at("method").get<std::string>());
    request.path = utf8_to_latin1(entry.at("path").get<std::string>());
    for (const auto& [name, value] : entry.at("headers").items()) {
      request.headers[utf8_to_latin1(name)] = utf8_to_latin1(value.get<std::string>());
    }
    out.push_back(std::move(request));
  }
  return out;
}

std::filesystem::path HttpsServer::pki_dir() {
#ifdef NUVEK_TEST_PKI_DIR
  return NUVEK_TEST_PKI_DIR;
#else
  return {};
#endif
}

std::string elf_body(const std::string& payload) { return std::string("\x7f" "ELF") + payload; }

}  // namespace nuvek::testing
