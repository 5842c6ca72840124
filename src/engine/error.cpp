#include "engine/error.h"

#include <cstring>

namespace nuvek {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

std::string Error::one_line() const {
  std::string line;
  for (const auto& message : chain_) {
    if (&message != &chain_.front()) line += ": ";
    line += message;
  }
  return line;
}

namespace {

// Appends `message`, continuing each of its further lines under `indent`.
void append_indented(std::string& out, const std::string& message, std::string_view indent) {
  for (char c : message) {
    out += c;
    if (c == '\n') out += indent;
  }
}

}  // namespace

// A fixed form: operators read it on standard error and in the journal.
std::string Error::report() const {
  std::string out = "Error: " + chain_.front() + '\n';
  if (chain_.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain_.size() == 2) {
    out += "    ";
    append_indented(out, chain_[1], "    ");
    out += '\n';
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    const std::string index = std::to_string(i - 1);
    out += std::string(index.size() < 5 ? 5 - index.size() : 0, ' ') + index + ": ";
    append_indented(out, chain_[i], "       ");
    out += '\n';
  }
  return out;
}

Error os_error(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, not always in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return Error(std::string(text) + " (os error " + std::to_string(code) + ")");
}

}  // namespace nuvek
