#include "main/output.h"

#include <gtest/gtest.h>

#include "api/api_error.h"

namespace vi {
namespace {

// Every cause of an error is escaped once, on the line that main prints: a
// folder typed on the command line, a server's message, a value of
// config.json cannot steer the terminal or forge a line.
TEST(ErrorLine, EscapesTheWholeChainOnce) {
  const Error folder("/srv/run\x1b]0;title\x07\n2 is not a folder this account can see");
  EXPECT_EQ(error_line(folder), "error: /srv/run\\u{1b}]0;title\\u{7}\\n2 is not a folder this account can see\n");

  const Error server = ApiError::bad_code("enrol: \x1b[2Jcode \xC2\x9bused").to_error().context("enrol");
  EXPECT_EQ(error_line(server), "error: enrol: enrolment code not accepted: enrol: \\u{1b}[2Jcode \\u{9b}used\n");

  // What is already escaped (a quoted value in a message) stays as it is.
  const Error quoted("remote prefix \"a\\u{1b}\" must not contain '.' or '..'");
  EXPECT_EQ(error_line(quoted), "error: remote prefix \"a\\u{1b}\" must not contain '.' or '..'\n");
}

}  // namespace
}  // namespace vi
