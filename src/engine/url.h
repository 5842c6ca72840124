// Absolute URLs parsed and serialised as the WHATWG URL Standard says: what
// the engine needs to normalise a firmware base URL and build download URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace nuvek {

// A parsed absolute URL. Every component is already in its serialised form.
struct Url {
  std::string scheme;                 // lower case, without the ':'
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::optional<std::string> host;    // domain (ASCII, lower case), dotted IPv4, or "[v6]"
  std::optional<uint16_t> port;       // absent when none was given or it is the scheme's default
  std::string path;                   // "/a/b" for hierarchical URLs, the opaque path otherwise
  std::optional<std::string> query;   // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // The URL serialiser's output (the "href").
  std::string href() const;
};

// Parses `input` as an absolute URL (no base). The error message names what
// is wrong, e.g. "relative URL without a base" or "invalid IPv4 address".
Result<Url> parse_url(std::string_view input);

// `url` as every message and event shows it: parsed and serialised with its
// password written as "***" (the user name stays), so a credential in a base
// URL reaches no log. Text that does not parse is returned as given.
std::string display_url(std::string_view url);

}  // namespace nuvek
