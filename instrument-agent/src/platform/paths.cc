#include "platform/paths.h"

namespace vi::platform {

namespace {

template <class C>
using View = std::basic_string_view<C>;

// Backslash separates only in the Windows style, and there even inside a verbatim path; "/"
// separates in both styles except inside a verbatim path, so "\\?\C:\a/b" holds the one name
// "a/b".
template <class C>
bool is_separator(C c, PathStyle style, bool verbatim) {
  if (c == C('\\')) return style == PathStyle::Windows;
  return c == C('/') && !verbatim;
}

template <class C>
bool is_ascii_letter(C c) {
  return (c >= C('a') && c <= C('z')) || (c >= C('A') && c <= C('Z'));
}

template <class C>
C ascii_upper(C c) {
  return (c >= C('a') && c <= C('z')) ? C(c - C('a') + C('A')) : c;
}

// Each ASCII byte is widened through unsigned char, so one literal serves both char and wchar_t
// text.
template <class C>
bool starts_with_text(View<C> text, std::string_view ascii) {
  if (text.size() < ascii.size()) return false;
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    if (text[i] != C(static_cast<unsigned char>(ascii[i]))) return false;
  }
  return true;
}

template <class C>
bool is_dot(View<C> name) {
  return name.size() == 1 && name[0] == C('.');
}

// The text from `pos` up to the next separator; `pos` moves onto it.
template <class C>
View<C> take_part(View<C> text, std::size_t& pos, PathStyle style, bool verbatim) {
  std::size_t start = pos;
  while (pos < text.size() && !is_separator(text[pos], style, verbatim)) ++pos;
  return text.substr(start, pos - start);
}

template <class C>
void skip_separator(View<C> text, std::size_t& pos, PathStyle style, bool verbatim) {
  if (pos < text.size() && is_separator(text[pos], style, verbatim)) ++pos;
}

bool is_verbatim(PathPrefix prefix) {
  return prefix == PathPrefix::Verbatim || prefix == PathPrefix::VerbatimDisk || prefix == PathPrefix::VerbatimUnc;
}

// Reads the prefix of `text` into `out`; the position after it.
template <class C>
std::size_t read_prefix(View<C> text, PathStyle style, PathParts<C>& out) {
  // In the Posix style no prefix is read, so the whole text is left to split.
  std::size_t pos = 0;
  if (style == PathStyle::Windows) {
    // The verbatim test must come first: "\\?\" also begins with two separators and would
    // otherwise be read as a share whose server is "?".
    const bool two_separators = text.size() >= 2 && is_separator(text[0], style, false) &&
                                is_separator(text[1], style, false);
    if (starts_with_text(text, "\\\\?\\")) {
      pos = 4;
      View<C> rest = text.substr(4);
      // Only "\" separates here, hence the verbatim flag: "\\?\UNC\srv\share\a" gives "srv" and
      // "share", with pos left on the separator before "a".
      if (starts_with_text(rest, "UNC\\")) {
        pos += 4;
        out.prefix = PathPrefix::VerbatimUnc;
        out.prefix_parts.emplace_back(take_part(text, pos, style, true));
        skip_separator(text, pos, style, true);
        out.prefix_parts.emplace_back(take_part(text, pos, style, true));
      } else if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == C(':') &&
                 (rest.size() == 2 || rest[2] == C('\\'))) {
        // The drive counts only before "\" or the end, so "\\?\C:x" falls to the plain verbatim
        // kind with the name "C:x".
        pos += 2;
        out.prefix = PathPrefix::VerbatimDisk;
        out.prefix_parts.emplace_back(1, ascii_upper(rest[0]));
      } else {
        out.prefix = PathPrefix::Verbatim;
        out.prefix_parts.emplace_back(take_part(text, pos, style, true));
      }
    } else if (two_separators && text.size() >= 3 && text[2] == C('.') &&
               (text.size() == 3 || is_separator(text[3], style, false))) {
      // "\\.\pipe\x" and "//./pipe/x" both land here: pos passes the three characters and one
      // separator, and the device name is "pipe".
      pos = 3;
      skip_separator(text, pos, style, false);
      out.prefix = PathPrefix::Device;
      out.prefix_parts.emplace_back(take_part(text, pos, style, false));
    } else if (two_separators && (text.size() == 2 || !is_separator(text[2], style, false))) {
      // A third separator, as in "\\\a", is no share: the text falls through with no prefix and
      // split reads its separators as the root.
      pos = 2;
      out.prefix = PathPrefix::Unc;
      out.prefix_parts.emplace_back(take_part(text, pos, style, false));
      skip_separator(text, pos, style, false);
      out.prefix_parts.emplace_back(take_part(text, pos, style, false));
    } else if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == C(':')) {
      // "C:" without a separator stays relative to that drive's current folder; whether there is a
      // root is decided in split.
      pos = 2;
      out.prefix = PathPrefix::Disk;
      out.prefix_parts.emplace_back(1, ascii_upper(text[0]));
    }
  }
  return pos;
}

template <class C>
PathParts<C> split(View<C> text, PathStyle style) {
  PathParts<C> out;
  std::size_t pos = read_prefix(text, style, out);
  const bool verbatim = is_verbatim(out.prefix);
  // Every prefix but Disk carries its own root; otherwise a separator right after the prefix makes
  // one, so "C:\x" and "/x" have a root and "C:x" has none.
  out.has_root = (out.prefix != PathPrefix::None && out.prefix != PathPrefix::Disk) ||
                 (pos < text.size() && is_separator(text[pos], style, verbatim));
  bool first = true;
  while (pos < text.size()) {
    if (is_separator(text[pos], style, verbatim)) {
      ++pos;
      continue;
    }
    View<C> name = take_part(text, pos, style, verbatim);
    // "./a" keeps its "." (a path relative to the current folder, as written);
    // elsewhere "." adds nothing.
    if (is_dot(name) && !verbatim && !(first && !out.has_root)) {
      // Worked: ".\a\.\b" gives ".", "a", "b", the first "." kept as written and the later one
      // dropped; a rooted "\.\a" gives only "a".
      first = false;
      continue;
    }
    first = false;
    out.names.emplace_back(name);
  }
  return out;
}

}  // namespace

// Both widths share one template, so narrow text can be split on a host whose native paths are
// wide.
PathParts<char> split_path(std::string_view text, PathStyle style) { return split<char>(text, style); }
PathParts<wchar_t> split_path(std::wstring_view text, PathStyle style) { return split<wchar_t>(text, style); }

bool is_absolute_path(const std::filesystem::path& path) {
  const PathStyle style = native_path_style();
  const PathParts<NativeChar> parts = split_path(NativeStringView(path.native()), style);
  // In the Windows style a bare root such as "\x" still depends on the current drive, so only
  // Posix accepts a root without prefix.
  return parts.has_root && (style == PathStyle::Posix || parts.prefix != PathPrefix::None);
}

std::filesystem::path normal_path(const std::filesystem::path& absolute) {
  const PathStyle style = native_path_style();
  const NativeStringView text(absolute.native());
  PathParts<NativeChar> prefix;
  // Only the prefix is read here, to learn where the root ends; the names are left to
  // lexically_normal.
  const std::size_t root_end = read_prefix(text, style, prefix);
  // In the \\?\ form "." and ".." are ordinary names.
  if (is_verbatim(prefix.prefix)) return absolute;
  std::filesystem::path normal;
  if (prefix.prefix == PathPrefix::Unc || prefix.prefix == PathPrefix::Device) {
    // The share is the root: ".." must not climb over it, as the library's
    // lexical form would let it.
    NativeString root(text.substr(0, root_end));
    // The rest begins with a separator, so lexically_normal treats it as rooted and its ".." stop
    // there: "\\srv\share\a\..\.." cannot climb past "\\srv\share".
    for (NativeChar& c : root) {
      if (is_separator(c, style, false)) c = NativeChar('\\');
    }
    if (root_end < text.size()) root += std::filesystem::path(text.substr(root_end)).lexically_normal().native();
    normal = std::filesystem::path(root);
  } else {
    normal = absolute.lexically_normal();
  }
  // A final "." or ".." leaves a separator that was not written.
  auto ends_in_separator = [&](const std::filesystem::path& p) {
    return !p.empty() && is_separator(p.native().back(), style, false);
  };
  // Worked: "/a/b/.." normalizes to "/a/", ending in a separator the input lacked, so it is cut to
  // "/a"; "/a/.." normalizes to "/", which has no relative part, so that separator stays.
  if (ends_in_separator(normal) && !ends_in_separator(absolute) && normal.has_relative_path()) {
    normal = std::filesystem::path(normal.native().substr(0, normal.native().size() - 1));
  }
  return normal;
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  const std::filesystem::path absolute = absolute_path(path);
  std::filesystem::path existing = absolute;
  std::vector<std::filesystem::path> rest;  // the names below it, last first
  // Climbs one name at a time until real_path succeeds: for "/d/data/new/deeper" with only
  // "/d/data" existing, rest collects "deeper" then "new", appended in reverse.
  for (;;) {
    if (auto real = real_path(existing)) {
      std::filesystem::path resolved = std::move(*real);
      for (auto name = rest.rbegin(); name != rest.rend(); ++name) resolved /= *name;
      // The appended names are normalized after the existing part is resolved, so a ".." among
      // them climbs from a link's target.
      return resolved.lexically_normal();
    }
    std::filesystem::path parent = existing.parent_path();
    // Reaching the top with nothing resolved returns the absolute path normalized by its text
    // alone.
    if (parent.empty() || parent == existing) return absolute.lexically_normal();
    rest.push_back(existing.filename());
    existing = std::move(parent);
  }
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const PathStyle style = native_path_style();
  return split_path(NativeStringView(a.native()), style) == split_path(NativeStringView(b.native()), style);
}

FolderKey folder_key(const std::filesystem::path& path) {
  const std::filesystem::path absolute = absolute_path(path);
  PathParts<NativeChar> parts = split_path(NativeStringView(absolute.native()), native_path_style());

  FolderKey key;
  // Verbatim disk and share forms take their plain kinds, so "\\?\C:\x" and "C:\x" give equal
  // keys.
  switch (parts.prefix) {
    case PathPrefix::VerbatimDisk:
      key.prefix = PathPrefix::Disk;
      break;
    case PathPrefix::VerbatimUnc:
      key.prefix = PathPrefix::Unc;
      break;
    default:
      key.prefix = parts.prefix;
  }
  for (const auto& p : parts.prefix_parts) key.parts.push_back(fold_name(p));
  // fixed counts the prefix parts (drive letter, or server and share), which ".." must never pop.
  const std::size_t fixed = key.parts.size();
  for (const auto& name : parts.names) {
    if (name.size() == 1 && name[0] == NativeChar('.')) continue;
    if (name.size() == 2 && name[0] == NativeChar('.') && name[1] == NativeChar('.')) {
      // ".." above the root stays at the root; an unresolved relative path
      // (the current folder could not be read) keeps its leading "..".
      if (key.parts.size() > fixed && key.parts.back() != name) {
        // Worked: "/lab/x/../data" gives lab, data; "/.." gives no parts; an unresolved "../../a"
        // finds ".." on top at the second "..", so it is kept: "..", "..", "a".
        key.parts.pop_back();
      } else if (!parts.has_root) {
        key.parts.push_back(name);
      }
      continue;
    }
    key.parts.push_back(fold_name(name));
  }
  return key;
}

std::optional<std::vector<NativeString>> names_below(const FolderKey& inner, const FolderKey& outer) {
  if (inner.prefix != outer.prefix || inner.parts.size() < outer.parts.size()) return std::nullopt;
  // Whole parts compare, so "/database" is not inside "/data"; the prefix parts come first, so a
  // different drive, server or share fails too.
  for (std::size_t i = 0; i < outer.parts.size(); ++i) {
    if (inner.parts[i] != outer.parts[i]) return std::nullopt;
  }
  return std::vector<NativeString>(inner.parts.begin() + static_cast<std::ptrdiff_t>(outer.parts.size()),
                                   inner.parts.end());
}

bool is_same_or_inside(const FolderKey& path, const FolderKey& folder) {
  return names_below(path, folder).has_value();
}

bool is_same_or_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Both paths are made absolute against the current folder at the time of the call.
  return is_same_or_inside(folder_key(path), folder_key(folder));
}

}  // namespace vi::platform
