/*
 * Runs a Python HTTPS script as a child process and talks to it through files in a private
 * temporary folder. Tests write the answer for each path into routes.json, and the server appends
 * each request it receives to requests.jsonl, which requests() reads back. The constructor writes
 * an empty route table, starts the script with the chosen certificate and key, and waits for the
 * port the script prints as its first line of output. Arbitrary bytes cross JSON by mapping each
 * byte to one code point. The destructor stops and reaps the process.
 */
#include "support/https_server.h"

#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/child_process.h"
#include "engine/unique_fd.h"

namespace nuvek::testing {
namespace {

// How long the constructor waits for the port line before giving up.
constexpr auto kStartLimit = std::chrono::seconds(20);

// The write end of each server's standard input, by process id. It stays
// open while the server runs; when the test process dies the server sees
// end of file and exits.
std::mutex stdin_mutex;
std::map<int, UniqueFd> stdin_of_server;

std::filesystem::path script_path() { return std::filesystem::path(NUVEK_TEST_SUPPORT_DIR) / "https_server.py"; }

// Bytes as JSON text, one code point per byte (the server decodes latin-1).
std::string latin1_to_utf8(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Bytes from 0x80 up become two-byte UTF-8: 0xE9 gives 0xC3 0xA9.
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
    // Undoes latin1_to_utf8, whose output only uses lead bytes 0xC0 to 0xC3, so 0xC3 0xA9 folds
    // back to 0xE9; any other byte is copied as is.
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
  // Optional fields are written only when set, so the script sees them as absent otherwise; cut
  // and trickle_seconds are always sent, even at their defaults.
  for (const auto& [name, value] : route.headers) out["headers"][name] = value;
  if (route.elf_size) out["elf_size"] = *route.elf_size;
  if (route.drop_after) out["drop_after"] = *route.drop_after;
  if (route.stall_after) out["stall_after"] = *route.stall_after;
  if (route.basic_auth) out["basic_auth"] = *route.basic_auth;
  if (route.raw_head) out["raw_head_latin1"] = latin1_to_utf8(*route.raw_head);
  out["cut"] = route.cut;
  out["trickle_seconds"] = route.trickle_seconds;
  return out;
}

// Replaces `path` at once, so the server never reads half a file.
void replace_file(const std::filesystem::path& path, const std::string& content) {
  // The partial file sits in the same folder, so the rename stays on one file system and replaces
  // the old file in a single step.
  const std::filesystem::path partial = path.string() + ".partial";
  write_file(partial, content);
  std::filesystem::rename(partial, path);
}

void stop_server(int pid) {
  ::kill(pid, SIGTERM);
  (void)wait_child(pid);
  // Erasing the entry drops the parent's hold on the server's stdin write end.
  std::lock_guard lock(stdin_mutex);
  stdin_of_server.erase(pid);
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
  // Written before the script starts, so that both the script's first read and set_route's parse
  // find a valid empty table.
  replace_file(state_ / "routes.json", "{}");

  auto in = make_pipe();
  auto out = make_pipe();
  if (!in || !out) throw std::runtime_error("pipe: " + (in ? out.error() : in.error()).one_line());
  // Debian's interpreter (installed with the build dependencies) starts in a
  // fraction of the time a PATH wrapper such as pyenv's takes.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const std::vector<std::string> argv = {python,      script_path().string(), "--cert", cert.string(),
                                         "--key",     key.string(),           "--state", state_.path().string()};
  auto pid = spawn_child(argv, {.stdin_fd = in->read_end.get(), .stdout_fd = out->write_end.get()});
  if (!pid) throw std::runtime_error("spawn python3: " + pid.error().one_line());
  // The parent closes its copies of the child's ends, so if the server exits its stdout reaches
  // end of file and read_line returns at once instead of waiting out kStartLimit.
  in->read_end.reset();
  out->write_end.reset();
  {
    std::lock_guard lock(stdin_mutex);
    stdin_of_server[*pid] = std::move(in->write_end);
  }

  const std::string line = read_line(out->read_end.get(), kStartLimit);
  int port = 0;
  // A line that is not a number leaves port at 0, which fails the range check.
  std::istringstream(line) >> port;
  if (port <= 0 || port > 65535) {
    // Stopped here because a constructor that throws never reaches the destructor; pid_ is set
    // only after this check passes.
    stop_server(*pid);
    throw std::runtime_error("HttpsServer: " + script_path().string() + " did not report its port (got '" + line + "')");
  }
  pid_ = *pid;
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
  // Read, change one key, write back: routes set earlier for other paths stay, and a route for the
  // same path is replaced.
  nlohmann::json routes = nlohmann::json::parse(read_file(routes_path));
  routes[latin1_to_utf8(path)] = route_json(route);
  replace_file(routes_path, routes.dump());
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::vector<RecordedRequest> out;
  const std::filesystem::path log_path = state_ / "requests.jsonl";
  // No log file yet means no request has been recorded.
  if (!std::filesystem::exists(log_path)) return out;
  const std::string log = read_file(log_path);
  // Only whole lines: the server may be writing the last one right now.
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    if (line.empty()) continue;
    // Each line is one JSON object with method, path and a headers object; a line that fails to
    // parse throws.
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

// Fixed at build time; when the macro is undefined, the empty path makes the constructor throw.
std::filesystem::path HttpsServer::pki_dir() {
#ifdef NUVEK_TEST_PKI_DIR
  return NUVEK_TEST_PKI_DIR;
#else
  return {};
#endif
}

std::string elf_body(const std::string& payload) { return std::string("\x7f" "ELF") + payload; }

}  // namespace nuvek::testing
