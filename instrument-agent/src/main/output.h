// Where a command prints its lines: standard output in the program, a string
// in tests. Commands print whole lines, each ending in "\n", one call each.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vi {

class Output {
 public:
  virtual ~Output() = default;
  virtual void print(std::string_view text) = 0;
};

// Standard output. Printing never fails the command: the first failed write
// is kept (later lines are dropped) for the program to report at its end.
class StdoutOutput final : public Output {
 public:
  void print(std::string_view text) override;
  const std::optional<Error>& failure() const { return failure_; }

 private:
  std::optional<Error> failure_;
};

// `text` with its control characters as C escapes, so that a stored name
// can neither split a line nor steer the terminal: \a \b \t \n \v \f \r by
// name, the other C0 controls, U+007F and the C1 controls U+0080 to U+009F
// as \x and two lower-case hex digits of the code point ("\x1b", "\x85").
// Every other character stays as it is, the backslash included (a Windows
// path keeps its look).
std::string escape_controls(std::string_view text);

class StringOutput final : public Output {
 public:
  void print(std::string_view text) override { text_ += text; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vi
