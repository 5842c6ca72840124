// One verified HTTPS GET through libcurl (OpenSSL). curl runs the whole
// exchange in one call; the callbacks below keep track of which step it is
// in, so that a failure is reported as the step that failed.
#include "engine/https_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/text.h"
#include "engine/trusted_roots.h"
#include "engine/url.h"

namespace nuvek {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;

// What the callbacks learn during one transfer.
struct Transfer {
  CURL* curl = nullptr;
  const BodyChunkHandler* on_chunk = nullptr;
  Clock::duration limit{};
  // false while waiting for the final response, true once its 2xx headers
  // are complete and the body is being read. Each phase has its own clock.
  bool reading_body = false;
  Clock::time_point phase_start;
  bool block_has_location = false;    // the current header block redirects
  std::optional<long> refused_status;  // a final status outside 200..299
  std::optional<Error> handler_error;  // the body handler's error, kept as is
  // The response's framing is broken: an invalid Content-Length, or more
  // body bytes than announced. Whatever arrived is not the object.
  std::optional<std::string> framing_fault;
  std::optional<std::string> content_length;  // of the current header block
  std::optional<uint64_t> announced_length;    // of the body being read
  uint64_t body_bytes = 0;                     // handed to on_chunk so far
  bool timed_out = false;
  char curl_error[CURL_ERROR_SIZE] = {};
};

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// The value of a header line, without the blanks curl also ignores.
std::string_view header_value(std::string_view line, size_t name_length) {
  std::string_view value = line.substr(name_length);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

// 1 to 18 decimal digits: what fits a 64-bit signed size (RFC 9110 allows
// no sign, no blanks inside, no list).
bool is_valid_content_length(std::string_view value) {
  if (value.empty() || value.size() > 18) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Called after the last announced body byte was handed over. curl reads
// no further than Content-Length and drops the rest; more data already
// decrypted in the same TLS record means the server sent something else than
// the object it announced (a stale length, a truncated object), so the
// download fails. Data that arrives later is not looked for.
bool more_body_than_announced(CURL* curl) {
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr) return false;
  if (session->backend != CURLSSLBACKEND_OPENSSL || session->internals == nullptr) return false;
  return SSL_pending(static_cast<SSL*>(session->internals)) > 0;
}

// Called for every header line of every response curl receives, including
// the blank line that ends each block. curl follows a 3xx whose Location is
// not empty (or fails trying), and goes past 1xx, so neither is final; the
// first other block is. A final status outside 2xx stops the transfer here.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.reading_body) return length;  // trailers
  const std::string_view line(data, length);
  if (starts_with_ignoring_ascii_case(line, "HTTP/")) {
    transfer.block_has_location = false;
    transfer.content_length.reset();
    return length;
  }
  if (starts_with_ignoring_ascii_case(line, "Content-Length:")) {
    transfer.content_length = std::string(header_value(line, 15));
    return length;
  }
  if (starts_with_ignoring_ascii_case(line, "Location:")) {
    if (!header_value(line, 9).empty()) transfer.block_has_location = true;
    return length;
  }
  if (line != "\r\n" && line != "\n") return length;

  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status <= 199) return length;
  if (status >= 300 && status <= 399 && transfer.block_has_location) return length;
  if (status >= 200 && status <= 299) {
    // curl reads a body of unknown length (until the connection closes) when
    // Content-Length is negative or too large for it; either is a broken
    // answer, and what follows cannot be trusted to be the whole object.
    if (transfer.content_length && !is_valid_content_length(*transfer.content_length)) {
      transfer.framing_fault = "invalid Content-Length '" + utf8_lossy(*transfer.content_length) + "'";
      return 0;
    }
    if (transfer.content_length) transfer.announced_length = std::stoull(*transfer.content_length);
    transfer.reading_body = true;
    transfer.phase_start = Clock::now();
    return length;
  }
  transfer.refused_status = status;
  return 0;  // anything else than `length` aborts the transfer
}

// Body bytes: those of the final 2xx response go to the caller's handler.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer.reading_body || length == 0) return length;
  Result<void> handled;
  try {
    handled = (*transfer.on_chunk)(std::string_view(data, length));
  } catch (const std::exception& e) {
    handled = fail(std::string("body handler failed: ") + e.what());
  } catch (...) {
    handled = fail("body handler failed");
  }
  if (!handled) {
    transfer.handler_error = std::move(handled.error());
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.body_bytes += length;
  if (transfer.body_bytes == transfer.announced_length && more_body_than_announced(transfer.curl)) {
    transfer.framing_fault = "the server sent more body bytes than it announced";
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// curl calls this while transferring and, when nothing happens, about once a
// second: the time-out of the current phase is enforced here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (Clock::now() - transfer.phase_start <= transfer.limit) return 0;
  transfer.timed_out = true;
  return 1;
}

Result<void> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return {};
}

// A fresh handle for `url`, with the callbacks pointed at `transfer`.
Result<CurlHandle> build_client(const std::string& url, Transfer& transfer, std::chrono::seconds timeout) {
  if (auto initialised = global_init(); !initialised) return std::unexpected(std::move(initialised.error()));
  CurlHandle handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return fail("curl_easy_init failed");
  CURL* curl = handle.get();
  transfer.curl = curl;

  const std::string_view roots = trusted_roots_pem();
  curl_blob roots_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  const long connect_limit_ms =
      std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());

  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_ERRORBUFFER, transfer.curl_error);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Trust: the compiled-in roots only, never the host's store.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO_BLOB, &roots_blob);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's CONNECT answer is not one of the server's responses.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The connect phase (DNS, TCP, TLS) is part of waiting for the response;
  // curl's own limit also covers the TLS handshake.
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms);
  set(CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(on_header));
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(on_body));
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(on_progress));
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return handle;
}

// curl's explanation of a failed transfer.
std::string transfer_failure(const Transfer& transfer, CURLcode code, std::chrono::seconds timeout) {
  if (transfer.timed_out) return "operation timed out after " + std::to_string(timeout.count()) + " seconds";
  const std::string_view detail = trim_white_space(transfer.curl_error);
  if (!detail.empty()) return utf8_lossy(detail);
  // curl refuses a header line longer than 100 KiB with nothing but this code.
  if (code == CURLE_OUT_OF_MEMORY && !transfer.reading_body) return "response header line too long, or out of memory";
  return curl_easy_strerror(code);
}

}  // namespace

Result<void> https_get(const std::string& url, const BodyChunkHandler& on_chunk, std::chrono::seconds timeout) {
  Transfer transfer;
  transfer.on_chunk = &on_chunk;
  transfer.limit = timeout;
  auto handle = build_client(url, transfer, timeout);
  if (!handle) return std::unexpected(std::move(handle.error()).context("build HTTPS client"));

  transfer.phase_start = Clock::now();
  const CURLcode code = curl_easy_perform(handle->get());

  if (transfer.handler_error) return std::unexpected(std::move(*transfer.handler_error));
  const std::string shown = display_url(url);
  if (transfer.framing_fault) {
    Error cause(*transfer.framing_fault);
    if (transfer.reading_body) return std::unexpected(std::move(cause).context("reading response body"));
    return std::unexpected(std::move(cause).context("HTTP GET " + shown));
  }
  if (transfer.refused_status) return fail("HTTP " + http_status_text(*transfer.refused_status) + " for " + shown);
  if (code != CURLE_OK) {
    Error cause(transfer_failure(transfer, code, timeout));
    if (transfer.reading_body) return std::unexpected(std::move(cause).context("reading response body"));
    return std::unexpected(std::move(cause).context("HTTP GET " + shown));
  }
  if (!transfer.reading_body) {
    // Complete without a header block taken as final: judge curl's last status.
    long status = 0;
    curl_easy_getinfo(handle->get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return fail("HTTP " + http_status_text(status) + " for " + shown);
  }
  return {};
}

std::string http_status_text(long code) {
  const char* reason = nullptr;
  switch (code) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non-Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Content Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Content"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: reason = "<unknown status code>"; break;
  }
  return std::to_string(code) + " " + reason;
}

}  // namespace nuvek
