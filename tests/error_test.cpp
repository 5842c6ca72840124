/*
 * Checks the Error chain. context wraps an error, message returns the outermost text, and one_line
 * joins the whole chain with ": ". report puts the outermost message after "Error: " and lists the
 * causes under "Caused by:", numbering them only when there is more than one and indenting
 * continuation lines of multi-line messages. os_error renders the system text for a code, followed
 * by the code itself.
 */
#include "engine/error.h"

#include <gtest/gtest.h>

namespace nuvek {
namespace {

TEST(Error, OneLineJoinsTheChainOutermostFirst) {
  EXPECT_EQ(Error("Unsupported binary 'x'").one_line(), "Unsupported binary 'x'");
  const Error error = Error("Connection refused").context("HTTP GET https://h/x").context("update map-daemon");
  EXPECT_EQ(error.one_line(), "update map-daemon: HTTP GET https://h/x: Connection refused");
  EXPECT_EQ(error.message(), "update map-daemon");
}

TEST(Error, ReportForms) {
  const struct {
    Error error;
    std::string want;
  } cases[] = {
      {Error("alone"), "Error: alone\n"},
      {Error("invalid socket address syntax")
           .context("NUVEK_EDGE_UPDATER_GRPC_ADDR must be a valid host:port (e.g. 0.0.0.0:50054)"),
       "Error: NUVEK_EDGE_UPDATER_GRPC_ADDR must be a valid host:port (e.g. 0.0.0.0:50054)\n"
       "\n"
       "Caused by:\n"
       "    invalid socket address syntax\n"},
      {Error("two\nlines").context("outer"), "Error: outer\n\nCaused by:\n    two\n    lines\n"},
      {Error("root\ncause").context("middle").context("outer"),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n       cause\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.want);
}

TEST(Error, OsErrorNamesTheCode) {
  EXPECT_EQ(os_error(98).one_line(), "Address already in use (os error 98)");
  EXPECT_EQ(os_error(2).one_line(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace nuvek
