// A server's refusal as it arrives: status, Content-Type (the body's
// charset), Retry-After and an error body of any shape. Every one becomes an
// ApiError of the call, with valid text and a delay only where one belongs.
//
// Input: the status in decimal, the Content-Type value and the Retry-After
// value on the first three lines (an empty line: no such header), then the
// body's bytes.
#include <charconv>

#include "api/api_client.h"
#include "base/text.h"
#include "fuzz_util.h"

using namespace vi;

namespace {

std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  const std::string_view status_line = take_line(rest);
  const std::string_view content_type = take_line(rest);
  const std::string_view retry = take_line(rest);

  platform::HttpAnswer answer;
  std::from_chars(status_line.data(), status_line.data() + status_line.size(), answer.status);
  if (!content_type.empty()) answer.headers.push_back({"Content-Type", std::string(content_type)});
  if (!retry.empty()) answer.headers.push_back({"retry-after", std::string(retry)});
  answer.body = std::string(rest);
  const int status = answer.status;

  ApiResult<platform::HttpAnswer> checked = check_answer(std::move(answer), "upload");
  FUZZ_CHECK(checked.has_value() == (status >= 200 && status <= 299));
  if (checked) return 0;

  const ApiError& error = checked.error();
  FUZZ_CHECK_MSG(error.message().starts_with("upload: "), error.message());
  FUZZ_CHECK_MSG(is_valid_utf8(error.message()), error.message());
  const std::optional<std::chrono::seconds> delay = parse_retry_after(retry);
  if (!error.is(ApiError::Kind::Transient)) {
    FUZZ_CHECK(!error.after());
  } else if (delay) {
    FUZZ_CHECK(error.after() == delay);
  }
  FUZZ_CHECK(!error.after() || error.after()->count() >= 0);

  const std::string display = error.display();
  FUZZ_CHECK(display.ends_with(error.message()));
  const std::string debug = error.debug();
  for (unsigned char c : debug) FUZZ_CHECK_MSG(c >= 0x20 && c != 0x7f, debug);
  return 0;
}
