/*
 * Checks format_line byte for byte at one fixed time, so each expected line can be spelled out
 * whole.
 */
#include "logging/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace vi::log {
namespace {

using namespace std::chrono;

// The fraction 123456 makes all six microsecond digits distinct, so any truncation or reordering
// would show.
const SystemTime kTime = sys_days{2025y / March / 1} + 12h + 3min + 4s + 123456us;

std::string line(Level level, std::string_view message, std::vector<Field> fields = {}, bool colour = false) {
  return format_line(kTime, level, message, fields, colour);
}

// The "log.file" field is absent from the expected line. Text values are quoted and display values
// are bare.
TEST(FormatLine, InfoLineByteForByte) {
  EXPECT_EQ(line(Level::Info, "uploaded",
                 {text("file", "run 7/a.csv"), display("size", "1024"), text("log.file", "x.rs"),
                  display("ok", "true")}),
            "2025-03-01T12:03:04.123456Z  INFO uploaded file=\"run 7/a.csv\" size=1024 ok=true\n");
}

TEST(FormatLine, LevelsAreFiveWideAndRightAligned) {
  struct Case {
    Level level;
    const char* expected;
  } cases[] = {
      {Level::Trace, "2025-03-01T12:03:04.123456Z TRACE m\n"},
      {Level::Debug, "2025-03-01T12:03:04.123456Z DEBUG m\n"},
      {Level::Info, "2025-03-01T12:03:04.123456Z  INFO m\n"},
      {Level::Warn, "2025-03-01T12:03:04.123456Z  WARN m\n"},
      {Level::Error, "2025-03-01T12:03:04.123456Z ERROR m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.level, "m"), c.expected);
}

TEST(FormatLine, TextValuesAreQuotedWithEscapes) {
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\data\x.csv)", R"("C:\\data\\x.csv")"},
      {"two\nlines\r\tend", R"("two\nlines\r\tend")"},
      {std::string("nul\0esc\x1b", 8), R"("nul\0esc\u{1b}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(Level::Warn, "m", {text("v", c.value)}), "2025-03-01T12:03:04.123456Z  WARN m v=" + c.shown + "\n")
        << c.value;
  }
}

// An unescaped line break in the message would forge a second event, and a raw escape sequence
// would reach the terminal.
TEST(FormatLine, MessagesAndDisplayValuesStayOnOneLine) {
  // server texts and file names reach log lines: no forged line, no terminal control
  EXPECT_EQ(line(Level::Error, "upload failed: bad\nFAKE  INFO ok", {display("error", "x\x1b[31mred\r")}),
            "2025-03-01T12:03:04.123456Z ERROR upload failed: bad\\nFAKE  INFO ok error=x\\u{1b}[31mred\\r\n");
  // The invalid byte becomes the three-byte UTF-8 form of U+FFFD.
  EXPECT_EQ(line(Level::Info, "bad \xFF byte"), "2025-03-01T12:03:04.123456Z  INFO bad \xEF\xBF\xBD byte\n");
  // A tab stays raw in plain text, although a quoted value escapes it as \t.
  EXPECT_EQ(line(Level::Info, "tab\tkept"), "2025-03-01T12:03:04.123456Z  INFO tab\tkept\n");
}

// Each style closes with its own reset, and the "=" is dimmed on its own between the name and the
// value.
TEST(FormatLine, ColouredLine) {
  EXPECT_EQ(line(Level::Info, "agent starting", {text("instrument", "Lab"), display("n", "2")}, true),
            "\x1b[2m2025-03-01T12:03:04.123456Z\x1b[0m \x1b[32m INFO\x1b[0m agent starting "
            "\x1b[3minstrument\x1b[0m\x1b[2m=\x1b[0m\"Lab\" \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m2\n");
  // Info is checked in the full line above, so this table covers the other four labels.
  struct Case {
    Level level;
    const char* coloured;
  } cases[] = {
      {Level::Trace, "\x1b[35mTRACE\x1b[0m"}, {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::Warn, "\x1b[33m WARN\x1b[0m"},  {Level::Error, "\x1b[31mERROR\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.level, "m", {}, true), "\x1b[2m2025-03-01T12:03:04.123456Z\x1b[0m " + std::string(c.coloured) + " m\n");
  }
}

}  // namespace
}  // namespace vi::log
