// Legacy encodings through glibc's iconv.
#include <errno.h>
#include <iconv.h>

#include <array>

#include "platform/charset.h"

namespace vi::platform {

namespace {

struct Alias {
  std::string_view encoding;
  std::array<const char*, 3> iconv_names;  // tried in order
};

constexpr Alias kAliases[] = {
    {"IBM866", {"IBM866", "CP866", nullptr}},
    {"ISO-8859-2", {"ISO-8859-2", nullptr, nullptr}},
    {"ISO-8859-3", {"ISO-8859-3", nullptr, nullptr}},
    {"ISO-8859-4", {"ISO-8859-4", nullptr, nullptr}},
    {"ISO-8859-5", {"ISO-8859-5", nullptr, nullptr}},
    {"ISO-8859-6", {"ISO-8859-6", nullptr, nullptr}},
    {"ISO-8859-7", {"ISO-8859-7", nullptr, nullptr}},
    {"ISO-8859-8", {"ISO-8859-8", nullptr, nullptr}},
    {"ISO-8859-8-I", {"ISO-8859-8", nullptr, nullptr}},
    {"ISO-8859-10", {"ISO-8859-10", nullptr, nullptr}},
    {"ISO-8859-13", {"ISO-8859-13", nullptr, nullptr}},
    {"ISO-8859-14", {"ISO-8859-14", nullptr, nullptr}},
    {"ISO-8859-15", {"ISO-8859-15", nullptr, nullptr}},
    {"ISO-8859-16", {"ISO-8859-16", nullptr, nullptr}},
    {"KOI8-R", {"KOI8-R", nullptr, nullptr}},
    {"KOI8-U", {"KOI8-U", "KOI8-RU", nullptr}},
    {"macintosh", {"MACINTOSH", "MAC", nullptr}},
    {"windows-874", {"WINDOWS-874", "CP874", "TIS-620"}},
    {"windows-1250", {"CP1250", nullptr, nullptr}},
    {"windows-1251", {"CP1251", nullptr, nullptr}},
    {"windows-1253", {"CP1253", nullptr, nullptr}},
    {"windows-1254", {"CP1254", nullptr, nullptr}},
    {"windows-1255", {"CP1255", nullptr, nullptr}},
    {"windows-1256", {"CP1256", nullptr, nullptr}},
    {"windows-1257", {"CP1257", nullptr, nullptr}},
    {"windows-1258", {"CP1258", nullptr, nullptr}},
    {"x-mac-cyrillic", {"MAC-CYRILLIC", "MACCYRILLIC", "MAC-UK"}},
    {"GBK", {"GBK", "CP936", nullptr}},
    {"gb18030", {"GB18030", nullptr, nullptr}},
    {"Big5", {"BIG5-HKSCS", "BIG5", nullptr}},
    {"EUC-JP", {"EUC-JP", nullptr, nullptr}},
    {"ISO-2022-JP", {"ISO-2022-JP", nullptr, nullptr}},
    {"Shift_JIS", {"CP932", "SHIFT_JIS", nullptr}},
    {"EUC-KR", {"CP949", "UHC", "EUC-KR"}},
};

iconv_t open_converter(std::string_view encoding) {
  for (const auto& alias : kAliases) {
    if (alias.encoding != encoding) continue;
    for (const char* name : alias.iconv_names) {
      if (name == nullptr) break;
      iconv_t cd = iconv_open("UTF-8", name);
      if (cd != reinterpret_cast<iconv_t>(-1)) return cd;
    }
  }
  return reinterpret_cast<iconv_t>(-1);
}

}  // namespace

std::optional<std::string> decode_legacy(std::string_view encoding, std::string_view bytes) {
  iconv_t cd = open_converter(encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string buffer(4096, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ: an invalid sequence; EINVAL: an incomplete one at the end.
    out += "\xEF\xBF\xBD";
    if (errno == EINVAL) break;
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state (ISO-2022-JP).
  char* dst = buffer.data();
  std::size_t dst_left = buffer.size();
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer.data(), buffer.size() - dst_left);
  iconv_close(cd);
  return out;
}

}  // namespace vi::platform
