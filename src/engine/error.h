// Errors as values: a chain of context messages, outermost first, and the
// two ways the program prints one.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace nuvek {

// A failure: "HTTP GET https://h/x" caused by "Connection refused", and so on.
class Error {
 public:
  explicit Error(std::string message);

  // Wraps this error under a new outermost message.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }

  // "outer: inner: innermost".
  std::string one_line() const;
  // "Error: outer\n\nCaused by:\n    inner\n" (numbered when two or more causes).
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// The operating system's text for errno value `code`: "Address already in use (os error 98)".
Error os_error(int code);

}  // namespace nuvek
