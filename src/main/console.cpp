#include "main/console.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "engine/environment.h"

namespace nuvek {

void write_line(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line).push_back('\n');
  std::string_view rest = buffer;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

ProgressSink print_progress(const bool& json_lines) {
  return [&json_lines](std::string_view text, ProgressEvent event) {
    if (json_lines) {
      write_line(STDOUT_FILENO, serialize_event(event));
    } else {
      write_line(STDOUT_FILENO, text);
    }
  };
}

bool progress_json_lines_requested() {
  return read_env_text("NUVEK_EDGE_UPDATER_PROGRESS_JSONL") == "1";
}

}  // namespace nuvek
