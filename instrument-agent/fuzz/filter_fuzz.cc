// The watch filter, with patterns from config.json and names from the disk:
// wildcard_match agrees with a plain dynamic-programming matcher, and
// watch_accepts with the rule written out over wildcard_match.
//
// Input: the relative path on the first line, then one pattern per line: the
// include patterns, a line "!", the exclude patterns.
#include <algorithm>
#include <vector>

#include "agent/filter.h"
#include "base/text.h"
#include "fuzz_util.h"

using namespace vi;

namespace {

std::u32string chars(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8(text, pos));
  return out;
}

// matched[j]: the text so far matches the first j pattern characters.
bool reference_match(std::string_view pattern_text, std::string_view text_text) {
  const std::u32string p = chars(pattern_text), t = chars(text_text);
  std::vector<char> matched(p.size() + 1, 0), next(p.size() + 1, 0);
  matched[0] = 1;
  for (std::size_t j = 1; j <= p.size() && p[j - 1] == U'*'; ++j) matched[j] = 1;
  for (char32_t c : t) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t j = 1; j <= p.size(); ++j) {
      if (p[j - 1] == U'*') {
        next[j] = next[j - 1] || matched[j];
      } else if (p[j - 1] == U'?' || p[j - 1] == c) {
        next[j] = matched[j - 1];
      }
    }
    matched.swap(next);
  }
  return matched[p.size()];
}

bool reference_accepts(const WatchFilter& filter, std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    if (rel.substr(start).starts_with('.')) return false;
    const std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string name = to_lower(rel.substr(start));
  auto any = [&](const auto& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](std::string_view p) { return wildcard_match(p, name); });
  };
  if (any(BUILTIN_EXCLUDES) || any(filter.exclude)) return false;
  return filter.include.empty() || any(filter.include);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t cut = input.find('\n');
    lines.push_back(input.substr(0, cut));
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 1);
  }
  const std::string_view rel = lines[0];
  std::vector<std::string> include, exclude;
  bool excluding = false;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    if (lines[k] == "!") {
      excluding = true;
    } else {
      (excluding ? exclude : include).emplace_back(lines[k]);
    }
  }

  const WatchFilter filter{normalise_patterns(include), normalise_patterns(exclude)};
  for (const auto& patterns : {filter.include, filter.exclude}) {
    FUZZ_CHECK(normalise_patterns(patterns) == patterns);
  }
  FUZZ_CHECK(watch_accepts(filter, rel) == reference_accepts(filter, rel));

  // The matcher itself, on the raw lines, while the reference stays cheap.
  for (std::size_t k = 1; k < lines.size(); ++k) {
    if (lines[k].size() * rel.size() > (1u << 20)) continue;
    FUZZ_CHECK_MSG(wildcard_match(lines[k], rel) == reference_match(lines[k], rel), lines[k]);
  }
  return 0;
}
