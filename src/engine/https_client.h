// One verified HTTPS GET whose body is handed over chunk by chunk, so memory
// stays bounded whatever the size of the object.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace nuvek {

// Receives the body of a 2xx response in order, chunk by chunk. An error
// stops the transfer and is returned unchanged by `https_get`.
using BodyChunkHandler = std::function<Result<void>(std::string_view chunk)>;

// GETs `url` with a fresh client. Trust comes only from the roots compiled
// into the program; chain and host name are always verified; at most 10
// redirects, each to https only. `timeout` bounds waiting for the response
// and, again, reading its body. Failures:
//   "build HTTPS client"         the client could not be set up (cause kept)
//   "HTTP GET {url}"             nothing usable arrived: DNS, TCP, TLS, redirects, time-out,
//                                an invalid Content-Length (cause kept)
//   "HTTP {status} for {url}"    a final status outside 200..299, e.g. "HTTP 404 Not Found for ..."
//   "reading response body"      the transfer broke after a 2xx status, or the server sent
//                                more body bytes than it announced (cause kept)
//   the handler's own error, unchanged
// Messages show `url` through `display_url`: never its password.
Result<void> https_get(const std::string& url, const BodyChunkHandler& on_chunk, std::chrono::seconds timeout);

// "404 Not Found"; a code without a standard reason phrase: "599 <unknown status code>".
std::string http_status_text(long code);

}  // namespace nuvek
