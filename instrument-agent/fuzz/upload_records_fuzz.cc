// The answers of the upload calls (Uploaded, ResumeAnswer, StartAnswer,
// PartAnswer and their parts): whatever the server or something in between
// sends, each is read whole or refused with a position, never half-read and
// never a crash.
#include "api/upload_records.h"
#include "base/text.h"
#include "fuzz_util.h"

using namespace vi;

namespace {

template <class T>
std::optional<T> read(Result<T> (*reader)(std::string_view), std::string_view text) {
  Result<T> out = reader(text);
  if (!out) {
    fuzz::check_positioned(out.error().message(), text);
    return std::nullopt;
  }
  return std::move(*out);
}

void check_upload(const InstrumentUpload& upload) {
  std::optional<std::string> raw = raw_upload_id_text(upload);
  FUZZ_CHECK(raw.has_value() == upload.raw_upload_id.has_value());
  if (raw && !raw->empty()) FUZZ_CHECK(raw->front() != '"' && raw->back() != '"');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto upload = read(read_instrument_upload, text)) check_upload(*upload);
  if (auto uploaded = read(read_uploaded, text)) check_upload(uploaded->upload);
  read(read_server_part, text);
  if (auto resume = read(read_resume_answer, text); resume && resume->upload) check_upload(*resume->upload);
  if (auto start = read(read_start_answer, text); start && start->upload) check_upload(*start->upload);
  if (auto part = read(read_part_answer, text)) FUZZ_CHECK(is_valid_utf8(part->etag));
  return 0;
}
