#include "agent/filter.h"

#include "base/text.h"

namespace vi {

namespace {

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8(text, pos));
  return out;
}

// The classic single-star backtracking match: on a mismatch the last "*"
// takes one more character. Over code points; over bytes when the text is
// ASCII, which gives the same answer for any UTF-8 pattern (a byte of a
// longer character never equals an ASCII byte, and "?" then meets one
// character in either form).
template <class C>
bool match(std::basic_string_view<C> pattern, std::basic_string_view<C> text) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t star = std::basic_string_view<C>::npos;
  std::size_t mark = 0;
  while (i < text.size()) {
    // A star is always a wildcard, also where the text holds a "*" itself
    // (a legal file name character on Linux).
    if (j < pattern.size() && pattern[j] == C('*')) {
      star = j;
      mark = i;
      ++j;
    } else if (j < pattern.size() && (pattern[j] == C('?') || pattern[j] == text[i])) {
      ++i;
      ++j;
    } else if (star != std::basic_string_view<C>::npos) {
      ++mark;
      i = mark;
      j = star + 1;
    } else {
      return false;
    }
  }
  while (j < pattern.size() && pattern[j] == C('*')) ++j;
  return j == pattern.size();
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A file name lower-cased, ready to meet the patterns.
class Name {
 public:
  explicit Name(std::string_view name) : ascii_(is_ascii(name)) {
    if (ascii_) {
      bytes_.assign(name);
      for (char& c : bytes_) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    } else {
      chars_ = code_points(to_lower(name));
    }
  }

  bool matches(std::string_view pattern) const {
    if (ascii_) return match<char>(pattern, bytes_);
    return match<char32_t>(code_points(pattern), chars_);
  }

  bool matches_any(const std::vector<std::string>& patterns) const {
    for (const std::string& p : patterns) {
      if (matches(p)) return true;
    }
    return false;
  }

 private:
  bool ascii_;
  std::string bytes_;
  std::u32string chars_;
};

}  // namespace

std::vector<std::string> normalise_patterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& p : patterns) {
    std::string_view trimmed = trim(p);
    if (!trimmed.empty()) out.push_back(to_lower(trimmed));
  }
  return out;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  return match<char32_t>(code_points(pattern), code_points(text));
}

bool watch_accepts(const WatchFilter& filter, std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.starts_with('.')) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::size_t last = rel.rfind('/');
  const Name name(last == std::string_view::npos ? rel : rel.substr(last + 1));
  for (std::string_view p : BUILTIN_EXCLUDES) {
    if (name.matches(p)) return false;
  }
  if (name.matches_any(filter.exclude)) return false;
  return filter.include.empty() || name.matches_any(filter.include);
}

}  // namespace vi
