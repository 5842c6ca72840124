/*
 * Checks parse_url against expected serialisations and error messages, the parsed components, and
 * that a serialised URL reparses to the same text. It also checks the replacement of invalid UTF-8
 * and display_url's password masking. Each table row runs under a scoped trace of its input, so a
 * failure names the row even when the input holds control characters or spaces.
 */
#include "engine/url.h"

#include <gtest/gtest.h>

namespace nuvek {
namespace {

// One row of the parse table; the helpers below fill it, so each row reads as an input and its
// expectation.
struct Case {
  std::string input;
  std::string want;  // the href, or the error message when `fails`
  bool fails = false;
};

// ok expects parsing to succeed with exactly this href; error below expects a failure with exactly
// that message.
Case ok(std::string input, std::string href) { return {std::move(input), std::move(href), false}; }
Case error(std::string input, std::string message) { return {std::move(input), std::move(message), true}; }

// Every row is parsed on its own, so the order only groups related rules.
TEST(ParseUrl, SerialisesAsTheUrlStandardSays) {
  const Case cases[] = {
      // Normalisation of the kind a firmware base URL gets.
      ok("HTTPS://EXAMPLE.com:443/a/./b/../c", "https://example.com/a/c"),
      ok("https://example.com", "https://example.com/"),
      ok("https://firmware.nuvek.example/Nuvek/", "https://firmware.nuvek.example/Nuvek/"),
      ok("http://example.com/fw", "http://example.com/fw"),
      ok("  \t https://ex\nample.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f"),
      ok("\x01https://h/\x1f ", "https://h/"),
      ok("ht\ttps://h/", "https://h/"),
      ok("https:example.org", "https://example.org/"),
      ok("https://////example.com///", "https://example.com///"),
      ok("https:\\\\example.com\\a\\..\\b", "https://example.com/b"),
      ok("https://example.org//", "https://example.org//"),
      // Ports: the default one is dropped, leading zeros are not significant.
      ok("http://h:80/", "http://h/"),
      ok("ws://h:80/", "ws://h/"),
      ok("wss://h:443/", "wss://h/"),
      ok("ftp://h:21/", "ftp://h/"),
      ok("https://h:80/", "https://h:80/"),
      ok("https://h:0443/", "https://h/"),
      ok("https://h:/", "https://h/"),
      ok("https://[::1]:8080/x", "https://[::1]:8080/x"),
      // Dot segments, written plainly or percent-encoded.
      ok("https://EXAMPLE.com/../x", "https://example.com/x"),
      ok("https://example.com/%2e%2E/x", "https://example.com/x"),
      ok("https://h/a/b/.%2E/c", "https://h/a/c"),
      ok("https://h/a/%2E/b", "https://h/a/b"),
      ok("https://h/a/..", "https://h/"),
      ok("https://h/a/.", "https://h/a/"),
      ok("https://h/a/..%2f/b", "https://h/a/..%2f/b"),
      // Percent-encoding per component.
      ok("https://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "https://h/%C3%A9?%C3%A9#%C3%A9"),
      ok("https://h/a\"<>`{}^|?\"<>`{}", "https://h/a%22%3C%3E%60%7B%7D%5E|?%22%3C%3E`{}"),
      ok("https://h/?a'b", "https://h/?a%27b"),
      ok("foo://h/?a b'#c", "foo://h/?a%20b'#c"),
      ok("https://h/#a b`c\"<>", "https://h/#a%20b%60c%22%3C%3E"),
      ok("https://example.com/[]?[]#[]", "https://example.com/[]?[]#[]"),
      ok("https://example/%?%#%", "https://example/%?%#%"),
      ok("https://example/%25?%25#%25", "https://example/%25?%25#%25"),
      // Userinfo.
      ok("https://user:pa ss@h/", "https://user:pa%20ss@h/"),
      ok("https://user:@h/", "https://user@h/"),
      ok("https://:pass@h/", "https://:pass@h/"),
      ok("https://a@b@h/", "https://a%40b@h/"),
      ok("https://us:er:p;w@h/", "https://us:er%3Ap%3Bw@h/"),
      // Domains: percent-decoding, IDNA, lower case.
      ok("https://ex%61mple.COM/", "https://example.com/"),
      ok("https://fa\xC3\x9F.ExAmPlE/", "https://xn--fa-hia.example/"),
      ok("https://fa%C3%9F.example/", "https://xn--fa-hia.example/"),
      ok("https://\xE2\x98\x95.example/", "https://xn--53h.example/"),
      ok("https://\xEF\xBC\xA5\xEF\xBC\xB8.com\xE3\x80\x82/", "https://ex.com./"),
      ok("https://a_b.c*d/", "https://a_b.c*d/"),
      // IPv4: decimal, hex, octal, fewer parts, the last part filling the rest.
      ok("https://0x7f.1/", "https://127.0.0.1/"),
      ok("https://0/", "https://0.0.0.0/"),
      ok("https://0xffffffff/", "https://255.255.255.255/"),
      ok("https://4294967295/", "https://255.255.255.255/"),
      ok("https://0300.0250.0.1/", "https://192.168.0.1/"),
      ok("https://1.65536/", "https://1.1.0.0/"),
      ok("https://1.2.3.4./", "https://1.2.3.4/"),
      ok("https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "https://127.0.0.1/"),
      ok("https://1.2.3.a/", "https://1.2.3.a/"),
      // IPv6: compression of the first longest zero run, IPv4 tail accepted.
      ok("https://[0:0::1]/", "https://[::1]/"),
      ok("https://[0:0:0:0:0:0:0:0]/", "https://[::]/"),
      ok("https://[1:0:0:2::3:0]/", "https://[1::2:0:0:3:0]/"),
      ok("https://[1:0:3:4:5:6:7:8]/", "https://[1:0:3:4:5:6:7:8]/"),
      ok("https://[FFFF::1]/", "https://[ffff::1]/"),
      ok("https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"),
      // Non-special schemes: opaque hosts and paths, no path of their own.
      ok("mailto:x", "mailto:x"),
      ok("urn:isbn:9780307476463", "urn:isbn:9780307476463"),
      ok("mailto:Joe Bloggs <j@x>", "mailto:Joe Bloggs <j@x>"),
      ok("mailto:ab ?c", "mailto:ab%20?c"),
      ok("git://github.com/whatwg/url.git", "git://github.com/whatwg/url.git"),
      ok("foo://EXAMPLE.COM/", "foo://EXAMPLE.COM/"),
      ok("sc://fa\xC3\x9F.example/\\x", "sc://fa%C3%9F.example/\\x"),
      ok("sc://0x7f.1/", "sc://0x7f.1/"),
      ok("sc://[::1]/", "sc://[::1]/"),
      ok("foo://", "foo://"),
      ok("foo:/x", "foo:/x"),
      ok("web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"),
      ok("web+demo:/path/..//not-a-host/", "web+demo:/.//not-a-host/"),
      // File URLs.
      ok("file:///etc/passwd", "file:///etc/passwd"),
      ok("file:/x", "file:///x"),
      ok("file://loc%61lhost/", "file:///"),
      ok("file://Host/x", "file://host/x"),
      ok("file:///C|/demo", "file:///C:/demo"),
      ok("file://C:/a/../..", "file:///C:/"),
      // Failures, with the cause the engine shows.
      error("not a url", "relative URL without a base"),
      error("", "relative URL without a base"),
      error("//example.com/", "relative URL without a base"),
      error("1https://h/", "relative URL without a base"),
      error("https", "relative URL without a base"),
      error("https:", "empty host"),
      error("https://", "empty host"),
      error("https://user@/", "empty host"),
      error("https://:443/", "empty host"),
      error("https://?x", "empty host"),
      error("https://ex ample.com/", "invalid domain character"),
      error("https://a%2Fb/", "invalid domain character"),
      error("https://a%00b/", "invalid domain character"),
      error("https://ex%20ample.\xC3\x9F/", "invalid domain character"),
      error("sc://a b/", "invalid domain character"),
      error("https://%ff/", "invalid international domain name"),
      error("https://\xEF\xBF\xBD/", "invalid international domain name"),
      error("https://a\xE2\x80\x8D" "b.com/", "invalid international domain name"),
      error("https://\xC2\xAD/", "invalid international domain name"),
      error("https://999999999999/", "invalid IPv4 address"),
      error("https://4294967296/", "invalid IPv4 address"),
      error("https://256.0.0.1/", "invalid IPv4 address"),
      error("https://1.2.3.256/", "invalid IPv4 address"),
      error("https://1.2.3.4.5/", "invalid IPv4 address"),
      error("https://09/", "invalid IPv4 address"),
      error("https://1..2/", "invalid IPv4 address"),
      error("https://example.255/", "invalid IPv4 address"),
      error("https://foo.0x/", "invalid IPv4 address"),
      error("http://[www.example.com]/", "invalid IPv6 address"),
      error("https://[1::2::3]/", "invalid IPv6 address"),
      error("https://[1:2:3:4:5:6:7]/", "invalid IPv6 address"),
      error("https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"),
      error("https://[::1.2.3]/", "invalid IPv6 address"),
      error("https://[::01.2.3.4]/", "invalid IPv6 address"),
      error("https://[0:0::%31]/", "invalid IPv6 address"),
      error("https://[::1/", "invalid IPv6 address"),
      error("https://example.com:65536/", "invalid port number"),
      error("https://example.com:99999999999999999999/", "invalid port number"),
      error("https://example.com:demo", "invalid port number"),
  };
  for (const auto& c : cases) {
    // Attaches the input to every failure reported in this iteration.
    SCOPED_TRACE(c.input);
    const auto got = parse_url(c.input);
    if (c.fails) {
      // The streamed message is evaluated only when the assertion fails, that is when got holds a
      // URL, so got-> reaches a value. Likewise, the success branch reads error() only when
      // parsing failed.
      ASSERT_FALSE(got.has_value()) << got->href();
      // The text must match exactly, so changing an engine error message means changing these
      // rows.
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->href(), c.want);
    }
  }
}

// The username keeps its percent-encoding while the host is lower-cased, and 8443 is not the https
// default, so the port is kept.
TEST(ParseUrl, GivesTheComponents) {
  const auto url = parse_url("HTTPS://us%65r:pw@Example.COM:8443/a/b?q=1#frag");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");

  // A non-special scheme without '//' has an opaque path: there is no host, the path is everything
  // after the colon, and no '?' means no query.
  const auto opaque = parse_url("mailto:x@y");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->host, std::nullopt);
  EXPECT_EQ(opaque->path, "x@y");
  EXPECT_EQ(opaque->query, std::nullopt);

  // A default port is absent; an empty query or fragment is not.
  const auto bare = parse_url("https://h:443?#");
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(bare->port, std::nullopt);
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->fragment, "");
  EXPECT_EQ(bare->href(), "https://h/?#");
}

// Serialising must be idempotent: the href of a parsed href equals that href. Each input is a row
// whose href differs from the input, so every run exercises a real change.
TEST(ParseUrl, SerialisedFormParsesToItself) {
  const char* inputs[] = {
      "HTTPS://EXAMPLE.com:443/a/./b/../c", "  \t https://ex\nample.com/a b?c d#e f", "https://a@b@h/",
      "https://[1:0:0:2::3:0]/",            "web+demo:/path/..//not-a-host/",         "file:///C|/demo",
      "https://0x7f.1/",                    "mailto:ab ?c",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    const auto first = parse_url(input);
    ASSERT_TRUE(first.has_value());
    // Parsing the output again catches a serialisation that later parsing would read differently,
    // such as an unescaped '@' in the userinfo of the a@b row.
    const auto second = parse_url(first->href());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->href(), first->href());
  }
}

// The 0xFF byte is replaced by U+FFFD before percent-encoding, so the path gets that character's
// UTF-8 bytes as escapes instead of %FF.
TEST(ParseUrl, InvalidUtf8InTheInputIsReplaced) {
  const auto url = parse_url("https://h/a\xFF" "b");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://h/a%EF%BF%BDb");
}

// display_url keeps the username and replaces a non-empty password with three stars. The rest
// appears in serialised form, so scheme and host come out lower-case. An empty password is dropped
// as in href, a query is left as it is, and input that fails to parse is returned unchanged.
TEST(DisplayUrl, WritesThePasswordAsStars) {
  // The second row shows that the password is everything after the first colon of the userinfo,
  // its %40 and later colon included, and that it is masked whole.
  const std::pair<const char*, const char*> cases[] = {
      {"https://fw:s3cret@h/Nuvek/map-daemon-latest.firmware", "https://fw:***@h/Nuvek/map-daemon-latest.firmware"},
      {"HTTPS://fw:p%40ss:w@H:8443/x.sig", "https://fw:***@h:8443/x.sig"},
      {"https://:only-password@h/", "https://:***@h/"},
      {"https://user@h/", "https://user@h/"},
      {"https://user:@h/", "https://user@h/"},
      {"https://h/path?pw=visible", "https://h/path?pw=visible"},
      // Text that does not parse is shown as given.
      {"https://fw:s3cret@/", "https://fw:s3cret@/"},
      {"not a url", "not a url"},
  };
  // display_url takes raw text rather than a parsed URL, which is how it can hand back unparseable
  // input as given.
  for (const auto& [input, shown] : cases) EXPECT_EQ(display_url(input), shown) << input;
}

}  // namespace
}  // namespace nuvek
