// Retry-After as a server or a proxy may send it: whole seconds or nothing,
// checked against a plain reading of the rule (tab and visible ASCII only,
// blanks around, one optional "+", digits that fit 64 unsigned bits, held at
// the longest representable delay beyond that).
#include "api/api_client.h"
#include "fuzz_util.h"

using namespace vi;

namespace {

std::optional<std::chrono::seconds> expected_delay(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  std::size_t b = 0, e = v.size();
  while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
  while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
  if (b < e && v[b] == '+') ++b;
  if (b == e) return std::nullopt;
  unsigned __int128 n = 0;
  for (std::size_t k = b; k < e; ++k) {
    if (v[k] < '0' || v[k] > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(v[k] - '0');
    if (n > UINT64_MAX) return std::nullopt;
  }
  const auto longest = static_cast<unsigned __int128>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n < longest ? n : longest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::optional<std::chrono::seconds> delay = parse_retry_after(text);
  FUZZ_CHECK_MSG(delay == expected_delay(text), text);

  // Of two Retry-After headers the first counts.
  const std::size_t cut = text.find('\n');
  platform::HttpAnswer answer;
  answer.status = 503;
  answer.headers.push_back({"Retry-After", std::string(text.substr(0, cut))});
  if (cut != std::string_view::npos) answer.headers.push_back({"RETRY-AFTER", std::string(text.substr(cut + 1))});
  FUZZ_CHECK(retry_after(answer) == parse_retry_after(text.substr(0, cut)));
  return 0;
}
