// The URL parser is the URL Standard's state machine run without a base URL:
// each state below consumes one character (or the end of input) and may step
// the position back to let another state see it again. Validation errors
// that the standard lets through are tolerated silently; only failures come
// back, as Error values. Non-ASCII text is handled byte by byte: no delimiter
// is a non-ASCII character, and every percent-encode set holds all non-ASCII
// code points, so encoding the UTF-8 bytes one at a time gives the same result.
#include "engine/url.h"

#include <cstddef>
#include <vector>

#include "engine/text.h"
#include "engine/url_host.h"

namespace nuvek {
namespace {

// Chosen outside the byte range 0 to 255, so no input byte ever compares equal to it and
// `is_alpha`, `is_ascii_digit` and delimiter tests are all false for it.
constexpr int kEof = -1;

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// The sets nest by recursion: special_query is query plus the apostrophe, path is query plus more,
// and userinfo is path plus more. So '?' is encoded in a path but kept in a query, and '/' is
// encoded only in userinfo. Fragment stands apart: it encodes the backtick but not '#'.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // controls, DEL and every non-ASCII byte
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_encode_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_encode_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

// Takes an int so callers can pass the parser's current character; it is cut to one byte, so
// callers must not pass kEof. Bytes in the set go through append_percent_encoded; for example, a
// space in a path becomes a three-character escape.
void append_encoded(std::string& out, int c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (!in_encode_set(byte, set)) {
    out += static_cast<char>(byte);
    return;
  }
  append_percent_encoded(out, byte);
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A special scheme lets a backslash act as a slash, requires a non-empty host, and makes the path
// start with "/" even when none was written.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The buffer holds path bytes after encoding, and '.' is never encoded, so comparing "%2e" without
// regard to case also catches a literal "%2E" in the input.
bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_ascii_case(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") || equals_ignoring_ascii_case(segment, "%2e%2e");
}

// "C:" or "C|": the drive letters that file URLs keep at the root.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// There are no relative-URL states: without a base URL, every input either starts with a scheme or
// fails.
enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The input as the parser reads it: leading and trailing C0 controls and
// spaces cut, tabs and newlines removed everywhere, invalid UTF-8 replaced.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Trimming happens before tab and newline removal, so a tab inside the text is dropped rather
  // than trimmed. utf8_lossy then repairs invalid UTF-8 before any state reads a byte.
  std::string text;
  text.reserve(input.size());
  for (const char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  return utf8_lossy(text);
}

}  // namespace

Result<Url> parse_url(std::string_view raw_input) {
  const std::string input = clean_input(raw_input);
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // Out-of-range indices, negative ones included, read as kEof, so the `at(p + 1)` lookahead and
  // stepping back with --p need no bounds checks.
  const auto at = [&](std::ptrdiff_t i) {
    return i >= 0 && i < n ? static_cast<int>(static_cast<unsigned char>(input[i])) : kEof;
  };

  Url url;
  bool special = false;
  std::vector<std::string> segments;  // the path, unless it is opaque
  bool opaque = false;
  std::string buffer;
  // password_token_seen outlives each '@': after the first ':' of the userinfo, later ':'
  // characters are encoded into the password, even across several '@' parts.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  State state = State::scheme_start;

  const auto shorten_path = [&] {
    if (url.scheme == "file" && segments.size() == 1 && is_normalized_windows_drive_letter(segments[0])) return;
    if (!segments.empty()) segments.pop_back();
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    const bool slash = c == '/' || (special && c == '\\');
    const bool ends_authority = c == kEof || slash || c == '?' || c == '#';

    switch (state) {
      case State::scheme_start:
        if (!is_alpha(c)) return fail("relative URL without a base");
        buffer += ascii_lower(static_cast<char>(c));
        state = State::scheme;
        break;

      case State::scheme:
        if (is_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::file;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            opaque = true;
            state = State::opaque_path;
          }
        } else {
          return fail("relative URL without a base");
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/')
          ++p;
        else
          --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Everything up to the last '@' is userinfo; an earlier '@' is data.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return fail("empty host");
          // Read the host (and port) again from where it starts.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // Inside brackets ':' belongs to the IPv6 address, so "[::1]:80" splits only at the final
        // colon.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto host = parse_url_host(buffer, !special);
          if (!host) return std::unexpected(std::move(host.error()));
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (ends_authority) {
          --p;
          if (special && buffer.empty()) return fail("empty host");
          auto host = parse_url_host(buffer, !special);
          if (!host) return std::unexpected(std::move(host.error()));
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_authority) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (const char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return fail("invalid port number");
            }
            if (port == default_port(url.scheme))
              url.port.reset();
            else
              url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          // A non-digit that does not end the authority, such as the 'a' in "h:8a", is an error
          // rather than part of the host.
          return fail("invalid port number");
        }
        break;

      case State::file:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, not a
            // host; the buffer carries it into the path state.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = parse_url_host(buffer, false);
            if (!host) return std::unexpected(std::move(host.error()));
            // "localhost" means the local machine, the same as an empty host.
            url.host = *host == "localhost" ? "" : std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path();
            // When the segment ends at a slash, the next segment follows, so "/a/../b" is "/b"
            // with nothing pushed here.
            if (!slash) segments.emplace_back();  // "/a/.." is "/", not ""
          } else if (is_single_dot(buffer)) {
            if (!slash) segments.emplace_back();
          } else {
            if (url.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, c, EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded so that it
          // cannot end up trailing the path.
          url.path += at(p + 1) == '?' || at(p + 1) == '#' ? "%20" : " ";
        } else if (c != kEof) {
          // An opaque path only encodes controls and non-ASCII bytes; characters such as '<' or
          // '"' stay literal.
          append_encoded(url.path, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          // The query is encoded only once it ends, because the set depends on `special`. For
          // example, "a'b" becomes "a%27b" after "http:" but stays "a'b" after "web+demo:".
          const auto set = special ? EncodeSet::special_query : EncodeSet::query;
          for (const char b : buffer) append_encoded(*url.query, static_cast<unsigned char>(b), set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // A state that steps back at kEof leaves p at n - 1, so the loop runs again and the next state
    // also sees kEof. The loop stops only after a state has handled the end without stepping back.
    if (p >= n) break;
  }

  if (!opaque)
    for (const auto& segment : segments) url.path += "/" + segment;
  return url;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Without a host, a path starting with an empty segment would read back
    // as an authority: "web+demo:/.//not-a-host/".
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string display_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::string(url);
  if (!parsed->password.empty()) parsed->password = "***";
  return parsed->href();
}

}  // namespace nuvek
