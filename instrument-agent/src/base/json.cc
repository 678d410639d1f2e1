/*
 * Reads JSON text through a single cursor into record fields or Value trees, keeping only the
 * first failure and turning it into a message with line and column. Numbers and strings share one
 * scanner for reading and for skipping: given an output they decode, and given nullptr they only
 * check form, so a skipped value fails exactly where a read one would. Containers that are read
 * count their depth through enter() against kMaxDepth, while skip() tracks brackets on a stack of
 * its own. Alongside sit shortest float formatting for messages, equality that keeps number kinds
 * apart, lenient dumping and conversion to an ordered value.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"

namespace vi::json {
namespace {

// Deep enough for every record of the program, shallow enough that hostile
// input cannot exhaust the stack.
constexpr int kMaxDepth = 128;

// Takes int so the -1 that peek_ws returns at the end of input is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Shortest text that reads back as `v`, written with a decimal point and
// switching to exponent form only for very large or small magnitudes.
std::string float_text(double v) {
  // Zero is handled first because its scientific form carries no useful digits; the sign bit keeps
  // negative zero as "-0.0".
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back as v, for example
  // 1.8446744073709552e+19.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  int n = static_cast<int>(digits.size());
  // For 1.8446744073709552e+19, digits is "18446744073709552" (17 digits), exp10 is 19 and kk is
  // 20.
  int kk = exp10 + 1;  // position of the decimal point within the digits
  // Whole numbers up to 16 integer digits are padded with zeros: 1500 has digits "15" and kk 4,
  // giving "1500.0".
  if (kk >= n && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (n == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// Only the member selected by kind is meaningful: u holds non-negative integers that fit 64 bits,
// i holds negative integers down to -2^63, and f holds everything else.
struct Reader::Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // Text for the invalid type or value messages, such as "integer `-1`" or "floating point `1.0`".
  std::string unexpected() const {
    switch (kind) {
      case kUnsigned: return fmt::format("integer `{}`", u);
      case kSigned: return fmt::format("integer `{}`", i);
      default: return fmt::format("floating point `{}`", float_text(f));
    }
  }
};

// Moves past space, line feed, tab and carriage return only. Returns the next byte as unsigned
// without consuming it, or -1 at the end.
int Reader::peek_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

// The first failure wins: later faults, often consequences of the first, are ignored so the
// reported message names the cause.
void Reader::fail_at(std::size_t index, std::string message) {
  if (failed_) return;
  failed_ = true;
  positioned_ = true;
  err_index_ = index;
  message_ = std::move(message);
}

// Not positioned: error() uses wherever the cursor is when error() is called.
void Reader::fail_pending(std::string message) {
  if (failed_) return;
  failed_ = true;
  positioned_ = false;
  message_ = std::move(message);
}

Error Reader::error() const {
  std::size_t index = positioned_ ? err_index_ : i_;
  std::size_t line = 1, column = 0;
  for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message_, line, column));
}

// Depth is counted before the bracket is consumed, and a refused bracket stays unconsumed so the
// error points at it. end_object, end_array and read_variant lower depth_ again on a normal close.
bool Reader::enter() {
  if (++depth_ >= kMaxDepth) {
    fail_peek("recursion limit exceeded");
    return false;
  }
  ++i_;
  return true;
}

// Checks the rest of a literal after its first letter was consumed. A mismatching byte is consumed
// too, so the position points just past it.
bool Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) {
      fail_here("EOF while parsing a value");
      return false;
    }
    if (s_[i_++] != expected) {
      fail_here("expected ident");
      return false;
    }
  }
  return true;
}

// One grammar for every number: reading passes `out` and gets the value,
// skipping passes nothing and has only the form checked, so both fail alike.
bool Reader::scan_number(Number* out) {
  // Callers enter only on '-' or a digit. start is kept so that from_chars can reread the whole
  // number, sign included, when a float is needed.
  std::size_t start = i_;
  bool negative = false;
  if (s_[i_] == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= s_.size()) {
    fail_here("EOF while parsing a value");
    return false;
  }
  char first = s_[i_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  // A leading zero may not be followed by more digits, so "01" is refused while "0.5" and "0e3"
  // pass.
  if (first == '0') {
    if (i_ < s_.size() && is_digit(s_[i_])) {
      fail_peek("invalid number");
      return false;
    }
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (i_ < s_.size() && is_digit(s_[i_])) {
      auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
      // The value times 10 plus the digit must stay within UINT64_MAX. For 18446744073709551615
      // the last step compares 1844674407370955161 with (UINT64_MAX - 5) / 10 =
      // 1844674407370955161 and fits. A final 6 lowers the bound to 1844674407370955160 and sets
      // overflow, and later digits are still consumed.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++i_;
    }
  } else {
    fail_here("invalid number");
    return false;
  }
  // An integer too large for 64 bits is carried on as a float.
  bool is_float = overflow;
  if (i_ < s_.size() && s_[i_] == '.') {
    is_float = true;
    ++i_;
    std::size_t digits_start = i_;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    // A point needs at least one digit after it, so "1." is refused.
    if (i_ == digits_start) {
      fail_peek(i_ < s_.size() ? "invalid number" : "EOF while parsing a value");
      return false;
    }
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    // The exponent's sign is optional, but at least one digit must follow.
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) {
      fail_here("EOF while parsing a value");
      return false;
    }
    if (!is_digit(s_[i_++])) {
      fail_here("invalid number");
      return false;
    }
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  // Skipping ends here, with only the form checked.
  if (out == nullptr) return true;
  if (!is_float) {
    if (!negative) {
      out->kind = Number::kUnsigned;
      out->u = significand;
      return true;
    }
    // Magnitudes up to 2^63 fit int64. The negation is done on unsigned values, so 1 becomes -1
    // and 2^63 becomes INT64_MIN through modular conversion.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out->kind = Number::kSigned;
      out->i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
    // -0 and negatives beyond 64 bits are floating point
  }
  out->kind = Number::kFloat;
  const char* b = s_.data() + start;
  const char* e = s_.data() + i_;
  // from_chars reports result_out_of_range for magnitudes that are too large and for those too
  // small, and then leaves f untouched, so the case is settled below.
  auto res = std::from_chars(b, e, out->f);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude.
    long magnitude = 0;
    // magnitude counts significant digits before the point, or minus the zeros right after the
    // point when the integer part is zero: "120.5" gives 3 and "0.001" gives -2.
    bool seen_nonzero = false, after_point = false;
    const char* p = b + (negative ? 1 : 0);
    for (; p < e && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        after_point = true;
      } else if (*p != '0' || seen_nonzero) {
        seen_nonzero = true;
        if (!after_point) ++magnitude;
      } else if (after_point) {
        --magnitude;
      }
    }
    long exp10 = 0;
    if (p < e) {
      ++p;
      bool neg_exp = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      // The exponent is capped at 100000 so the long arithmetic cannot overflow on a long run of
      // digits.
      for (; p < e; ++p) exp10 = std::min(exp10 * 10 + (*p - '0'), 100000L);
      if (neg_exp) exp10 = -exp10;
    }
    // Since from_chars already found the value out of range, a positive total can only mean
    // overflow: "1e400" gives 1 + 400 and is refused, while "0.001e-400" gives -402 and reads as a
    // zero that keeps its sign.
    if (magnitude + exp10 > 0) {
      fail_here("number out of range");
      return false;
    }
    out->f = negative ? -0.0 : 0.0;
  }
  return true;
}

// At least four bytes must remain; otherwise the cursor moves to the end so the error points
// there. Hex digits of either case are accepted.
bool Reader::hex4(std::uint16_t& out) {
  if (i_ + 4 > s_.size()) {
    i_ = s_.size();
    fail_here("EOF while parsing a string");
    return false;
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    char c = s_[i_++];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      fail_here("invalid escape");
      return false;
    }
    out = static_cast<std::uint16_t>(out * 16 + v);
  }
  return true;
}

// After the opening quote. Reading passes `out`, which receives the decoded
// text and must come out valid Unicode; skipping passes nothing and has only
// the form checked, since JSON's grammar lets an escape hold any code unit.
bool Reader::scan_string(std::string* out) {
  // Cleared first so out holds only this string even when the caller reuses it, as next_key does
  // with key_.
  if (out != nullptr) out->clear();
  for (;;) {
    // Plain bytes are copied a run at a time; the inner loop stops at a quote, a backslash, a
    // control byte or the end.
    std::size_t run = i_;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (out != nullptr) out->append(s_.substr(run, i_ - run));
    if (i_ >= s_.size()) {
      fail_here("EOF while parsing a string");
      return false;
    }
    char c = s_[i_++];
    if (c == '"') break;
    if (c != '\\') {
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
    if (!scan_escape(out)) return false;
  }
  // UTF-8 validity is checked on the decoded whole, so raw input bytes and bytes produced by
  // escapes are judged together.
  if (out != nullptr && !is_valid_utf8(*out)) {
    fail_here("invalid unicode code point");
    return false;
  }
  return true;
}

// After the backslash.
bool Reader::scan_escape(std::string* out) {
  if (i_ >= s_.size()) {
    fail_here("EOF while parsing a string");
    return false;
  }
  char decoded;
  // The eight single-letter escapes map to one byte each; anything else but 'u' is refused.
  switch (s_[i_++]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': return scan_unicode_escape(out);
    default:
      fail_here("invalid escape");
      return false;
  }
  if (out != nullptr) *out += decoded;
  return true;
}

// After "\u": four hex digits, and after a leading surrogate the escape of
// its trailing one.
bool Reader::scan_unicode_escape(std::string* out) {
  std::uint16_t n1;
  if (!hex4(n1)) return false;
  if (out == nullptr) return true;
  char32_t cp = n1;
  // A unit in DC00–DFFF can only be a second half, so one standing first is refused.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
    fail_here("lone leading surrogate in hex escape");
    return false;
  }
  if (n1 >= 0xD800 && n1 <= 0xDBFF) {
    if (i_ >= s_.size()) {
      fail_here("EOF while parsing a string");
      return false;
    }
    if (s_[i_] != '\\' || i_ + 1 >= s_.size() || s_[i_ + 1] != 'u') {
      // Moves past the offending one or two bytes so the reported position follows them.
      i_ += (s_[i_] == '\\' && i_ + 1 < s_.size()) ? 2 : 1;
      fail_here("unexpected end of hex escape");
      return false;
    }
    i_ += 2;
    std::uint16_t n2;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      fail_here("lone leading surrogate in hex escape");
      return false;
    }
    // Joins the two halves: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((static_cast<char32_t>(n1) - 0xD800) << 10) + (n2 - 0xDC00);
  }
  append_utf8(*out, cp);
  return true;
}

// Iterative, so that skipping cannot exhaust the stack however deep the
// value is nested.
bool Reader::skip() {
  // Holds one '[' or '{' per open container, innermost last; its size is not bounded by kMaxDepth.
  std::string stack;  // the open brackets
  for (;;) {
    int c = peek_ws();
    if (c < 0) {
      fail_peek("EOF while parsing a value");
      return false;
    }
    bool opened = false;
    switch (c) {
      case 'n': ++i_; if (!ident("ull")) return false; break;
      case 't': ++i_; if (!ident("rue")) return false; break;
      case 'f': ++i_; if (!ident("alse")) return false; break;
      case '"': ++i_; if (!scan_string(nullptr)) return false; break;
      case '[': case '{':
        ++i_;
        stack += static_cast<char>(c);
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!scan_number(nullptr)) return false;
          break;
        }
        fail_peek("expected value");
        return false;
    }
    // After a value (or an opening bracket): close finished containers,
    // then position at the start of the next value.
    bool accept_comma = !opened;
    for (;;) {
      // An empty stack means the top-level value is complete. The cursor rests just after it, and
      // any trailing text is left to finish().
      if (stack.empty()) return true;
      char frame = stack.back();
      int d = peek_ws();
      if (d < 0) {
        fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        return false;
      }
      // A closer pops the frame. Since a value has just ended for the outer frame, a comma or
      // another closer may follow.
      if (d == (frame == '[' ? ']' : '}')) {
        ++i_;
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      // Right after an opening bracket no comma is expected; after a value one must come unless
      // the container closes.
      if (accept_comma) {
        if (d != ',') {
          fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
          return false;
        }
        ++i_;
      }
      break;
    }
    // Inside an object each member needs its key and colon here, before the outer loop reads the
    // value. An empty object was already closed above.
    if (stack.back() == '{') {
      int d = peek_ws();
      if (d < 0) {
        fail_peek("EOF while parsing an object");
        return false;
      }
      if (d != '"') {
        fail_peek(d == '}' ? "trailing comma" : "key must be a string");
        return false;
      }
      ++i_;
      if (!scan_string(nullptr)) return false;
      d = peek_ws();
      if (d != ':') {
        fail_peek(d < 0 ? "EOF while parsing an object" : "expected `:`");
        return false;
      }
      ++i_;
    } else if (accept_comma) {
      // after a comma inside an array a value must follow, not the end
      if (peek_ws() == ']') {
        fail_peek("trailing comma");
        return false;
      }
    }
  }
}

// Consumes a scalar that is in the way, so the error position follows it and the message can name
// it, as in "string \"3\"". A container is named but not consumed. A fault while consuming keeps
// its own message, since the first failure wins.
void Reader::invalid_type(std::string_view expected) {
  // At the end c is 0, which falls through to "expected value".
  int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0;
  std::string unexpected;
  switch (c) {
    case 'n':
      ++i_;
      if (!ident("ull")) return;
      unexpected = "null";
      break;
    case 't':
      ++i_;
      if (!ident("rue")) return;
      unexpected = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (!ident("alse")) return;
      unexpected = "boolean `false`";
      break;
    case '"': {
      ++i_;
      std::string text;
      if (!scan_string(&text)) return;
      unexpected = "string " + quoted_form(text);
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!scan_number(&n)) return;
        unexpected = n.unexpected();
        break;
      }
      fail_peek("expected value");
      return;
  }
  fail_here(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) {
    fail_peek("EOF while parsing a value");
    return false;
  }
  if (c != '"') {
    invalid_type(expected);
    return false;
  }
  ++i_;
  return scan_string(&out);
}

// A negative integer is an invalid value and a float an invalid type, giving "invalid value:
// integer `-1`, expected u64" and "invalid type: floating point `1.0`, expected u64".
bool Reader::read(std::uint64_t& out) {
  int c = peek_ws();
  if (c < 0) {
    fail_peek("EOF while parsing a value");
    return false;
  }
  if (c != '-' && !is_digit(c)) {
    invalid_type("u64");
    return false;
  }
  Number n;
  if (!scan_number(&n)) return false;
  if (n.kind == Number::kUnsigned) {
    out = n.u;
    return true;
  }
  fail_here(fmt::format("invalid {}: {}, expected u64", n.kind == Number::kSigned ? "value" : "type", n.unexpected()));
  return false;
}

bool Reader::read(std::int64_t& out) {
  int c = peek_ws();
  if (c < 0) {
    fail_peek("EOF while parsing a value");
    return false;
  }
  if (c != '-' && !is_digit(c)) {
    invalid_type("i64");
    return false;
  }
  Number n;
  if (!scan_number(&n)) return false;
  if (n.kind == Number::kSigned) {
    out = n.i;
    return true;
  }
  // A non-negative integer is taken only up to INT64_MAX. Above that it is an invalid value, while
  // a float is an invalid type.
  if (n.kind == Number::kUnsigned && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  fail_here(fmt::format("invalid {}: {}, expected i64", n.kind == Number::kUnsigned ? "value" : "type", n.unexpected()));
  return false;
}

bool Reader::read(bool& out) {
  int c = peek_ws();
  if (c < 0) {
    fail_peek("EOF while parsing a value");
    return false;
  }
  if (c == 't' || c == 'f') {
    ++i_;
    out = c == 't';
    // out is set before the rest of the literal is checked, so on failure it may already hold a
    // value.
    return ident(out ? "rue" : "alse");
  }
  invalid_type("a boolean");
  return false;
}

bool Reader::read(Value& out) { return read_value(out); }

bool Reader::read_value(Value& out) {
  int c = peek_ws();
  if (c < 0) {
    fail_peek("EOF while parsing a value");
    return false;
  }
  switch (c) {
    case 'n':
      ++i_;
      out = nullptr;
      return ident("ull");
    case 't':
      ++i_;
      out = true;
      return ident("rue");
    case 'f':
      ++i_;
      out = false;
      return ident("alse");
    case '"': {
      ++i_;
      std::string text;
      if (!scan_string(&text)) return false;
      out = std::move(text);
      return true;
    }
    case '[':
      out = Value::array();
      return read_sequence([&out](Reader& r) {
        Value element;
        if (!r.read_value(element)) return false;
        out.push_back(std::move(element));
        return true;
      });
    case '{': {
      if (!enter()) return false;
      out = Value::object();
      bool first = true;
      bool ok = true;
      for (;;) {
        int next = next_key(first);
        if (next < 0) return false;
        if (next == 0) break;
        // Copied because read_value on a nested object calls next_key again and overwrites key_.
        std::string key = key_;
        Value element;
        if (!colon() || !read_value(element)) {
          ok = false;
          break;
        }
        out[key] = std::move(element);  // a repeated key keeps its last value
      }
      return end_object(ok);
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!scan_number(&n)) return false;
        switch (n.kind) {
          // Each number keeps its kind in the Value, which exact_equal and to_ordered rely on.
          case Number::kUnsigned: out = n.u; break;
          case Number::kSigned: out = n.i; break;
          default: out = n.f; break;
        }
        return true;
      }
      fail_peek("expected value");
      return false;
  }
}

// Returns true whenever the next byte is 'n', and consumes it with the rest of the literal. A
// malformed literal shows up as the reader's recorded failure rather than in the return value.
bool Reader::take_null() {
  if (peek_ws() != 'n') return false;
  ++i_;
  ident("ull");
  return true;
}

// Accepts a bare name string, or an object holding one name whose value is null. index receives
// the name's position in names.
bool Reader::read_variant(std::span<const std::string_view> names, std::size_t& index) {
  auto find = [&](const std::string& name) {
    for (index = 0; index < names.size(); ++index) {
      if (names[index] == name) return true;
    }
    std::string list;
    for (std::size_t k = 0; k < names.size(); ++k) {
      // Two names are joined with " or "; three or more with commas after "one of ", as in
      // "unknown variant `x`, expected `a` or `b`".
      if (k > 0) list += names.size() == 2 ? " or " : ", ";
      list += fmt::format("`{}`", names[k]);
    }
    fail_here(fmt::format("unknown variant `{}`, expected {}{}", name, names.size() > 2 ? "one of " : "", list));
    return false;
  };
  int c = peek_ws();
  if (c == '"') {
    ++i_;
    std::string name;
    return scan_string(&name) && find(name);
  }
  if (c != '{') {
    fail_peek(c < 0 ? "EOF while parsing a value" : "expected value");
    return false;
  }
  if (!enter()) return false;
  std::string name;
  if (!read_string(name, "variant identifier") || !find(name) || !colon()) return false;
  int v = peek_ws();
  if (v < 0) {
    fail_peek("EOF while parsing a value");
    return false;
  }
  if (v != 'n') {
    invalid_type("unit");
    return false;
  }
  ++i_;
  if (!ident("ull")) return false;
  int close = peek_ws();
  if (close != '}') {
    fail_here(close < 0 ? "EOF while parsing an object" : "expected value");
    return false;
  }
  ++i_;
  // This path closes the object itself instead of going through end_object, so it lowers depth_
  // here.
  --depth_;
  return true;
}

// An earlier failure is reported again. Only whitespace may follow the value, so a body ending in
// CRLF and blanks passes.
bool Reader::finish() {
  if (failed_) return false;
  if (peek_ws() >= 0) {
    fail_peek("trailing characters");
    return false;
  }
  return true;
}

bool Reader::begin_record(std::string_view expected, bool& is_object) {
  int c = peek_ws();
  if (c < 0) {
    fail_peek("EOF while parsing a value");
    return false;
  }
  if (c != '{' && c != '[') {
    invalid_type(expected);
    return false;
  }
  // is_object tells the caller whether the record came as named fields or as a positional array.
  is_object = c == '{';
  return enter();
}

bool Reader::begin_array(std::string_view expected) {
  int c = peek_ws();
  if (c < 0) {
    fail_peek("EOF while parsing a value");
    return false;
  }
  if (c != '[') {
    invalid_type(expected);
    return false;
  }
  return enter();
}

// Objects and arrays alike: 0 at `close`, 1 when an item follows (after its
// separator when it is not the first), -1 on a fault.
int Reader::next_item(bool& first, char close) {
  // With "[1,]" the item after the comma is the close, which is refused as a trailing comma. A
  // leading comma counts as the first item's start and is left for that item's reader to refuse.
  int c = peek_ws();
  if (c == close) return 0;
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) {
      fail_peek(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
      return -1;
    }
    first = false;
  } else {
    fail_peek(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
    return -1;
  }
  if (c == close) {
    fail_peek("trailing comma");
    return -1;
  }
  if (c < 0) {
    fail_peek("EOF while parsing a value");
    return -1;
  }
  return 1;
}

// On 1, key_ holds the decoded key; each call overwrites it.
int Reader::next_key(bool& first) {
  int next = next_item(first, '}');
  if (next <= 0) return next;
  if (peek_ws() != '"') {
    fail_peek("key must be a string");
    return -1;
  }
  ++i_;
  return scan_string(&key_) ? 1 : -1;
}

bool Reader::colon() {
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  fail_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
  return false;
}

int Reader::next_element(bool& first) { return next_item(first, ']'); }

// ok false means a member already failed and recorded its error. The closer is consumed if it is
// next, and settle() runs before false is returned.
bool Reader::end_object(bool ok) {
  int c = peek_ws();
  if (!ok) {
    if (c == '}') ++i_;
    settle();
    return false;
  }
  if (c == '}') {
    ++i_;
    --depth_;
    return true;
  }
  // The message depends on what stands where the closer should be, and a comma there means a
  // trailing comma.
  fail_peek(c == ',' ? "trailing comma" : c < 0 ? "EOF while parsing an object" : "trailing characters");
  return false;
}

// On a normal close depth_ is lowered even when an element failed, and the reader is settled
// before the failure is returned.
bool Reader::end_array(bool ok) {
  int c = peek_ws();
  if (c == ']') {
    ++i_;
    --depth_;
    if (!ok) settle();
    return ok;
  }
  if (c == ',') {
    ++i_;
    fail_peek(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  } else {
    fail_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
  }
  settle();
  return false;
}

// The whole text must be one value with only whitespace after it.
Result<Value> parse_value(std::string_view text) {
  Reader reader(text);
  Value out;
  if (!reader.read(out) || !reader.finish()) return std::unexpected(reader.error());
  return out;
}

// Compares with number kinds kept apart. A non-negative signed integer counts as unsigned, so 5
// equals 5 however it is stored, but an integer never equals a float such as 5.0. Objects compare
// key and value pairs in iteration order.
bool exact_equal(const Value& a, const Value& b) {
  using T = Value::value_t;
  auto kind = [](const Value& v) {
    switch (v.type()) {
      case T::number_unsigned: return 0;
      case T::number_integer: return v.get<std::int64_t>() >= 0 ? 0 : 1;
      case T::number_float: return 2;
      default: return 3;
    }
  };
  if (a.is_number() && b.is_number()) {
    int ka = kind(a);
    if (ka != kind(b)) return false;
    if (ka == 0) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (ka == 1) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!exact_equal(a[k], b[k])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !exact_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

// Strings are always valid UTF-8 here; should one not be, its bad bytes come
// out as U+FFFD rather than failing the whole document.
std::string dump_pretty(const OrderedValue& value) { return value.dump(2, ' ', false, OrderedValue::error_handler_t::replace); }
// Indent 2 with blanks and ASCII not forced, so non-ASCII text is written as UTF-8.
std::string dump_pretty(const Value& value) { return value.dump(2, ' ', false, Value::error_handler_t::replace); }
// Indent -1 gives one line with no added whitespace.
std::string dump_compact(const OrderedValue& value) { return value.dump(-1, ' ', false, OrderedValue::error_handler_t::replace); }
std::string dump_compact(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

// Rebuilds value recursively, keeping each number's kind. Object members are inserted in value's
// iteration order, and any other type, null included, becomes null.
OrderedValue to_ordered(const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      OrderedValue out = OrderedValue::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_ordered(it.value());
      return out;
    }
    case Value::value_t::array: {
      OrderedValue out = OrderedValue::array();
      for (const auto& element : value) out.push_back(to_ordered(element));
      return out;
    }
    case Value::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Value::value_t::number_integer: return value.get<std::int64_t>();
    case Value::value_t::number_float: return value.get<double>();
    case Value::value_t::string: return value.get<std::string>();
    case Value::value_t::boolean: return value.get<bool>();
    default: return nullptr;
  }
}

}  // namespace vi::json
