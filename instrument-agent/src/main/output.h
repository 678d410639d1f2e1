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

// The line that reports a command's error on standard error: "error: ", the
// error with its causes, and "\n". The causes carry texts from outside (a
// server's message, a file name, a value of config.json), so the line is
// escaped here, once, with escape_controls.
std::string error_line(const Error& error);

class StringOutput final : public Output {
 public:
  void print(std::string_view text) override { text_ += text; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vi
