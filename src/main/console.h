// What the one-shot mode writes to the console.
#pragma once

#include <string_view>

#include "engine/progress.h"

namespace nuvek {

// Writes `line` and a line feed to `fd` at once, unbuffered. A failed write
// (closed stream, reader gone) is ignored: printing never stops an update.
void write_line(int fd, std::string_view line);

// The one-shot sink: the text line, or with `json_lines` the serialised event.
ProgressSink print_progress(bool json_lines);

// True only when NUVEK_EDGE_UPDATER_PROGRESS_JSONL is exactly "1".
bool progress_json_lines_requested();

}  // namespace nuvek
