#include "settings/token.h"

#include <chrono>
#include <cstdint>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/protect.h"

namespace vi {
namespace {

constexpr std::string_view kMagic = "WQM1";
constexpr std::string_view kUnprotectedMagic = "WQK1";
constexpr std::string_view kEntropy = kTokenEntropy;
static_assert(kEntropy.size() == 28);

// Decodes one UTF-8 sequence at `i`; false for a malformed one.
bool decode_utf8(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    len = 1;
    return true;
  }
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

bool valid_utf8(std::string_view s) {
  char32_t cp;
  size_t len;
  for (size_t i = 0; i < s.size(); i += len) {
    if (!decode_utf8(s, i, cp, len)) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Paths as text, with U+FFFD for what is not valid Unicode.
[[maybe_unused]] std::string native_text(const std::string& s) {
  std::string out;
  char32_t cp;
  size_t len;
  for (size_t i = 0; i < s.size(); i += len) {
    if (decode_utf8(s, i, cp, len)) {
      out.append(s, i, len);
    } else {
      out += "\xEF\xBF\xBD";
      len = 1;
    }
  }
  return out;
}

[[maybe_unused]] std::string native_text(const std::wstring& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = static_cast<char32_t>(s[i]) & 0xFFFF;
    if (sizeof(wchar_t) > 2) {
      u = static_cast<char32_t>(s[i]);
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && (s[i + 1] & 0xFC00) == 0xDC00) {
      u = 0x10000 + ((u - 0xD800) << 10) + ((static_cast<char32_t>(s[i + 1]) & 0xFFFF) - 0xDC00);
      ++i;
    }
    if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) u = 0xFFFD;
    append_utf8(out, u);
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) { return native_text(p.native()); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space in the Unicode sense from both ends.
std::string_view trim(std::string_view s) {
  char32_t cp;
  size_t len;
  size_t begin = 0;
  while (begin < s.size() && decode_utf8(s, begin, cp, len) && is_white_space(cp)) begin += len;
  size_t end = s.size();
  while (end > begin) {
    // step back to the start of the last sequence
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!decode_utf8(s, start, cp, len) || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

Error in_file(const std::filesystem::path& path, Error cause) { return cause.context(path_text(path)); }

}  // namespace

std::filesystem::path token_path(const std::filesystem::path& data_dir) { return data_dir / "token.bin"; }

Result<std::optional<std::string>> read_token(const std::filesystem::path& path) {
  auto content = platform::read_file(path);
  if (!content) {
    if (platform::is_not_found(content.error())) return std::nullopt;
    return fail(content.error().context("read " + path_text(path)));
  }
  std::string_view bytes = *content;
  if (bytes.size() < kMagic.size()) return fail(in_file(path, Error("token file is damaged")));
  std::string_view magic = bytes.substr(0, kMagic.size());
  if (magic == kUnprotectedMagic) {
    return fail(in_file(path, Error("token file is not DPAPI-protected; enrol again")));
  }
  if (magic != kMagic) return fail(in_file(path, Error("token file is damaged")));

  auto token = platform::dpapi_unprotect(bytes.substr(kMagic.size()), kEntropy);
  if (!token) return fail(in_file(path, token.error()));
  if (!valid_utf8(*token)) return fail(path_text(path) + ": not a token");
  return std::optional<std::string>(std::move(*token));
}

Result<void> write_token(const std::filesystem::path& path, std::string_view token) {
  std::string_view trimmed = trim(token);
  if (trimmed.empty()) return fail("refusing to store an empty token");
  auto blob = platform::dpapi_protect(trimmed, kEntropy);
  if (!blob) return fail(blob.error());
  std::string content;
  content.reserve(kMagic.size() + blob->size());
  content += kMagic;
  content += *blob;
  if (auto written = platform::write_atomic_private(path, content); !written) {
    return fail(written.error().context("write " + path_text(path)));
  }
  return {};
}

Result<void> delete_token(const std::filesystem::path& path) {
  auto removed = platform::remove_file(path);
  if (!removed && !platform::is_not_found(removed.error())) {
    return fail(removed.error().context("delete " + path_text(path)));
  }
  return {};
}

std::optional<SystemTime> token_mtime(const std::filesystem::path& data_dir) {
  auto info = platform::file_info(token_path(data_dir));
  if (!info || !*info) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds((*info)->mtime_ns)));
}

}  // namespace vi
