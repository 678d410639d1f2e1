// Legacy encodings through the Windows code pages.
#include "platform/windows/win.h"

#include <string_view>

#include "platform/charset.h"

namespace vi::platform {

namespace {

struct CodePage {
  std::string_view encoding;
  UINT code_page;
};

constexpr CodePage kCodePages[] = {
    {"IBM866", 866},           {"ISO-8859-2", 28592},     {"ISO-8859-3", 28593},    {"ISO-8859-4", 28594},
    {"ISO-8859-5", 28595},     {"ISO-8859-6", 28596},     {"ISO-8859-7", 28597},    {"ISO-8859-8", 28598},
    {"ISO-8859-8-I", 38598},   {"ISO-8859-13", 28603},    {"ISO-8859-15", 28605},   {"KOI8-R", 20866},
    {"KOI8-U", 21866},         {"macintosh", 10000},      {"windows-874", 874},     {"windows-1250", 1250},
    {"windows-1251", 1251},    {"windows-1253", 1253},    {"windows-1254", 1254},   {"windows-1255", 1255},
    {"windows-1256", 1256},    {"windows-1257", 1257},    {"windows-1258", 1258},   {"x-mac-cyrillic", 10007},
    {"GBK", 936},              {"gb18030", 54936},        {"Big5", 950},            {"EUC-JP", 20932},
    {"ISO-2022-JP", 50220},    {"Shift_JIS", 932},        {"EUC-KR", 949},
};

}  // namespace

std::optional<std::string> decode_legacy(std::string_view encoding, std::string_view bytes) {
  UINT cp = 0;
  for (const auto& entry : kCodePages) {
    if (entry.encoding == encoding) cp = entry.code_page;
  }
  if (cp == 0 || !IsValidCodePage(cp)) return std::nullopt;
  if (bytes.empty()) return std::string();
  // Without MB_ERR_INVALID_CHARS invalid bytes become the code page's
  // default character rather than failing the whole text.
  const int wide_len = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (wide_len <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
  MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), wide_len);
  const int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(len, 0)), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_len, out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace vi::platform
