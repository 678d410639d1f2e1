// Writing one argument into a Windows command line so that the C runtime's
// parser (CommandLineToArgvW, the mingw and MSVC start-up code) reads back
// exactly that argument. Pure text; S is std::string or std::wstring.
#pragma once

#include <string>

namespace vi {

// `arg` as it is when it is not empty and holds no blank, tab, line feed,
// vertical tab or double quote; otherwise enclosed in double quotes, with a
// backslash before each double quote inside and the backslashes that stand
// directly before a double quote or before the closing quote doubled.
// Backslashes elsewhere stay single: the parser takes them literally.
template <class S>
S quote_windows_arg(const S& arg) {
  using C = typename S::value_type;
  static const C kSpecial[] = {C(' '), C('\t'), C('\n'), C('\v'), C('"'), C(0)};
  if (!arg.empty() && arg.find_first_of(kSpecial) == S::npos) return arg;
  S out(1, C('"'));
  std::size_t backslashes = 0;
  for (C c : arg) {
    if (c == C('\\')) {
      ++backslashes;
      continue;
    }
    out.append(c == C('"') ? backslashes * 2 + 1 : backslashes, C('\\'));
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, C('\\'));
  out += C('"');
  return out;
}

}  // namespace vi
