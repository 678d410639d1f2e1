/*
 * Turns directive lists into a vector sorted longest target first, so enabled can stop at the
 * first prefix match. Levels become numbers from 1 (error) to 5 (trace), with 0 for off, and an
 * event passes when its number is at most the matching directive's.
 */
#include "logging/filter.h"

#include <algorithm>
#include <cctype>

namespace vi::log {
namespace {

// Error is the least verbose. With max 2 (warn), error 1 and warn 2 pass and info 3 does not.
int verbosity(Level level) {
  switch (level) {
    case Level::Error:
      return 1;
    case Level::Warn:
      return 2;
    case Level::Info:
      return 3;
    case Level::Debug:
      return 4;
    case Level::Trace:
      return 5;
  }
  return 5;
}

std::optional<int> parse_level(std::string_view name) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  // A name's index is its level number, so "off" becomes 0, which no event's verbosity of at least
  // 1 can pass. Only the input is lower-cased, because kNames already is.
  for (int i = 0; i < 6; ++i) {
    std::string_view n = kNames[i];
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return i;
    }
  }
  return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An empty target is refused here, which is why "=debug" fails the whole list.
bool valid_target(std::string_view t) {
  return !t.empty() && std::none_of(t.begin(), t.end(), [](char c) {
    return is_space(c) || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
  });
}

}  // namespace

Filter Filter::at(Level level) {
  Filter f;
  f.directives_.push_back({"", verbosity(level)});
  return f;
}

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  bool any = false;
  auto set = [&](std::string target, int max) {
    // a later directive for the same target replaces the earlier one
    for (auto& d : f.directives_) {
      if (d.target == target) {
        d.max = max;
        return;
      }
    }
    f.directives_.push_back({std::move(target), max});
  };
  while (true) {
    // Each pass takes the text up to the next comma. An item that is empty after trimming, as
    // between two commas, is skipped without failing.
    size_t comma = spec.find(',');
    std::string_view item = trim_ascii(spec.substr(0, comma));
    if (!item.empty()) {
      any = true;
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        set("", *level);
      } else {
        std::string_view target = item.substr(0, eq);
        auto level = parse_level(item.substr(eq + 1));
        if (!level || !valid_target(target)) return std::nullopt;
        set(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  // A list with no non-empty item, such as "" or ",", gives the error-only filter.
  if (!any) return at(Level::Error);
  // The empty every-target directive sorts last, so it decides only for targets that no prefix
  // matches. stable_sort keeps targets of equal length in their order.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_env(const std::optional<std::string>& value) {
  if (value) {
    if (auto parsed = parse(*value)) return *parsed;
  }
  return at(Level::Info);
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first match is the longest prefix: with
    // "instrument_agent=off,instrument_agent::agent=trace", the ::agent directive is tried first.
    if (target.starts_with(d.target)) return verbosity(level) <= d.max;
  }
  // Reached only when the list has no every-target directive.
  return false;
}

}  // namespace vi::log
