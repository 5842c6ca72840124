/*
 * Turns progress into console lines: write_line puts the text and its line feed into one buffer
 * and hands it to write_all, and print_progress returns a sink that writes either the text or the
 * serialised event for each event to standard output.
 */
#include "main/console.h"

#include <string>

#include <unistd.h>

#include "engine/environment.h"
#include "engine/unique_fd.h"

namespace nuvek {

void write_line(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  // Building one buffer lets the line and its feed go out in a single write_all call, so they are
  // not split across two writes.
  buffer.append(line).push_back('\n');
  (void)write_all(fd, buffer);
}

ProgressSink print_progress(bool json_lines) {
  return [json_lines](std::string_view text, ProgressEvent event) {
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
