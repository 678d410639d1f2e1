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
      // Most names are ASCII and short: lower-cased on the stack.
      char* out = small_;
      if (name.size() > sizeof small_) {
        large_.resize(name.size());
        out = large_.data();
      }
      for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      lower_ = std::string_view(out, name.size());
    } else {
      large_ = to_lower(name);
      lower_ = large_;
      chars_ = code_points(large_);
    }
  }
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;

  // The lower-cased name as UTF-8.
  std::string_view lower() const { return lower_; }

  bool matches(std::string_view pattern) const {
    if (ascii_) return match<char>(pattern, lower_);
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
  char small_[64];
  std::string large_;
  std::string_view lower_;
  std::u32string chars_;
};

// A built-in pattern as the test of bytes it amounts to. A pattern whose
// only wildcard is one "*" at its start or its end, or that has none, and
// whose other characters are ASCII, matches exactly the texts that end with,
// begin with or equal its literal part: in UTF-8 an ASCII byte is always a
// whole character, so comparing bytes compares characters. Every file of
// every pass meets all of these patterns, so they are worth the shortcut.
struct BuiltinPattern {
  enum class Kind { Exact, Prefix, Suffix, Wildcard };
  Kind kind = Kind::Wildcard;
  std::string_view literal;  // the pattern without its "*"
  std::string_view pattern;

  bool matches(const Name& name) const {
    switch (kind) {
      case Kind::Exact:
        return name.lower() == literal;
      case Kind::Prefix:
        return name.lower().starts_with(literal);
      case Kind::Suffix:
        return name.lower().ends_with(literal);
      case Kind::Wildcard:
        break;
    }
    return name.matches(pattern);
  }
};

constexpr BuiltinPattern classify(std::string_view pattern) {
  BuiltinPattern out{BuiltinPattern::Kind::Wildcard, pattern, pattern};
  std::size_t stars = 0;
  for (char c : pattern) {
    if (c == '?' || static_cast<unsigned char>(c) >= 0x80) return out;
    if (c == '*') ++stars;
  }
  if (stars == 0) {
    out.kind = BuiltinPattern::Kind::Exact;
  } else if (stars == 1 && pattern.size() > 1 && pattern.front() == '*') {
    out.kind = BuiltinPattern::Kind::Suffix;
    out.literal = pattern.substr(1);
  } else if (stars == 1 && pattern.size() > 1 && pattern.back() == '*') {
    out.kind = BuiltinPattern::Kind::Prefix;
    out.literal = pattern.substr(0, pattern.size() - 1);
  }
  return out;
}

constexpr auto kBuiltin = [] {
  std::array<BuiltinPattern, BUILTIN_EXCLUDES.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = classify(BUILTIN_EXCLUDES[i]);
  return out;
}();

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
  for (const BuiltinPattern& p : kBuiltin) {
    if (p.matches(name)) return false;
  }
  if (name.matches_any(filter.exclude)) return false;
  return filter.include.empty() || name.matches_any(filter.include);
}

namespace {

bool starts_with_drive(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// The first part of `path` that breaks the rule of the remote names, or none.
std::optional<std::string_view> escaping_part(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (start == 0 && starts_with_drive(part)) return part;
    if (part.find_last_not_of(". ") == std::string_view::npos) return part;
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool escapes_remote_folder(std::string_view rel) { return escaping_part(rel).has_value(); }

std::string_view remote_prefix_folder(std::string_view prefix) {
  while (!prefix.empty() && is_separator(prefix.front())) prefix.remove_prefix(1);
  while (!prefix.empty() && is_separator(prefix.back())) prefix.remove_suffix(1);
  return prefix;
}

std::optional<std::string> remote_prefix_fault(std::string_view prefix) {
  const std::string_view folder = remote_prefix_folder(prefix);
  if (folder.empty()) return std::nullopt;
  const std::optional<std::string_view> part = escaping_part(folder);
  if (!part) return std::nullopt;
  if (part->data() == folder.data() && starts_with_drive(*part)) {
    return "its first part " + quoted_form(*part) + " names a drive";
  }
  // Its outer separators gone, an empty part lies between two separators.
  if (part->empty()) return std::string("it has an empty part (two separators in a row)");
  return "its part " + quoted_form(*part) + " is empty once its trailing dots and spaces are removed";
}

std::optional<std::string> remote_prefix_refusal(std::string_view prefix) {
  const std::optional<std::string> why = remote_prefix_fault(prefix);
  if (!why) return std::nullopt;
  // The dot parts first, whatever else breaks the rule before them.
  for (std::size_t start = 0;;) {
    const std::size_t end = prefix.find_first_of("/\\", start);
    const std::string_view part = prefix.substr(start, end == std::string_view::npos ? end : end - start);
    if (part == "." || part == "..") return "remote prefix " + quoted_form(prefix) + " must not contain '.' or '..'";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "remote prefix " + quoted_form(prefix) + " cannot be used: " + *why;
}

}  // namespace vi
