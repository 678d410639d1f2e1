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
// takes one more character.
bool match(std::u32string_view pattern, std::u32string_view text) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t star = std::u32string_view::npos;
  std::size_t mark = 0;
  while (i < text.size()) {
    if (j < pattern.size() && (pattern[j] == U'?' || pattern[j] == text[i])) {
      ++i;
      ++j;
    } else if (j < pattern.size() && pattern[j] == U'*') {
      star = j;
      mark = i;
      ++j;
    } else if (star != std::u32string_view::npos) {
      ++mark;
      i = mark;
      j = star + 1;
    } else {
      return false;
    }
  }
  while (j < pattern.size() && pattern[j] == U'*') ++j;
  return j == pattern.size();
}

const std::vector<std::u32string>& builtin_patterns() {
  static const std::vector<std::u32string> patterns = [] {
    std::vector<std::u32string> out;
    for (std::string_view p : BUILTIN_EXCLUDES) out.push_back(code_points(p));
    return out;
  }();
  return patterns;
}

bool any_matches(const std::vector<std::string>& patterns, std::u32string_view name) {
  for (const std::string& p : patterns) {
    if (match(code_points(p), name)) return true;
  }
  return false;
}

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
  return match(code_points(pattern), code_points(text));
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
  const std::u32string lower = code_points(to_lower(last == std::string_view::npos ? rel : rel.substr(last + 1)));
  for (const std::u32string& p : builtin_patterns()) {
    if (match(p, lower)) return false;
  }
  if (any_matches(filter.exclude, lower)) return false;
  return filter.include.empty() || any_matches(filter.include, lower);
}

}  // namespace vi
