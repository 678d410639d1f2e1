/*
 * Reads the server's answers to the upload calls through field records; each reader is one
 * json::parse call with its record. A record's key order is also each member's position in the
 * array form. Three answers nest instrument_upload_record for their upload, and several records
 * are named "struct R", a name their type errors carry. raw_upload_id_text turns the loosely typed
 * raw id into plain text.
 */
#include "api/upload_records.h"

#include "base/json.h"

namespace vi {

namespace {

const json::Record<InstrumentUpload>& instrument_upload_record() {
  static const json::Record<InstrumentUpload> r{"struct InstrumentUpload",
                                                {
                                                    json::field("id", &InstrumentUpload::id),
                                                    json::field("uploadId", &InstrumentUpload::upload_id),
                                                    json::field("requestedPath", &InstrumentUpload::requested_path),
                                                    json::field("path", &InstrumentUpload::path),
                                                    json::field("renamed", &InstrumentUpload::renamed),
                                                    json::field("size", &InstrumentUpload::size),
                                                    json::field("sha256", &InstrumentUpload::sha256),
                                                    json::field("versionId", &InstrumentUpload::version_id),
                                                    json::field("fingerprintId", &InstrumentUpload::fingerprint_id),
                                                    json::field("rawUploadId", &InstrumentUpload::raw_upload_id),
                                                    json::field("unchanged", &InstrumentUpload::unchanged),
                                                    json::field("locked", &InstrumentUpload::locked),
                                                    json::field("lockedUntil", &InstrumentUpload::locked_until),
                                                    json::field("lockError", &InstrumentUpload::lock_error),
                                                    json::field("status", &InstrumentUpload::status),
                                                }};
  return r;
}

// replayed is read beside the nested upload and stays none when absent.
const json::Record<Uploaded>& uploaded_record() {
  static const json::Record<Uploaded> r{"struct Uploaded",
                                        {
                                            json::field("upload", &Uploaded::upload, instrument_upload_record()),
                                            json::field("replayed", &Uploaded::replayed),
                                        }};
  return r;
}

// partNumber and etag must be present and only size may be missing. This record also reads each
// element of ResumeAnswer::parts.
const json::Record<ServerPart>& server_part_record() {
  static const json::Record<ServerPart> r{"struct ServerPart",
                                          {
                                              json::required("partNumber", &ServerPart::part_number),
                                              json::required("etag", &ServerPart::etag),
                                              json::field("size", &ServerPart::size),
                                          }};
  return r;
}

// parts is read element by element with server_part_record, so a single part without an etag fails
// the whole answer.
const json::Record<ResumeAnswer>& resume_answer_record() {
  static const json::Record<ResumeAnswer> r{
      "struct R",
      {
          json::field("parts", &ResumeAnswer::parts, server_part_record()),
          json::field("upload", &ResumeAnswer::upload, instrument_upload_record()),
          json::field("replayed", &ResumeAnswer::replayed),
      }};
  return r;
}

// Every member is optional, so an empty object reads as an answer with all of them none.
const json::Record<StartAnswer>& start_answer_record() {
  static const json::Record<StartAnswer> r{
      "struct R",
      {
          json::field("multipartId", &StartAnswer::multipart_id),
          json::field("partSize", &StartAnswer::part_size),
          json::field("maxParts", &StartAnswer::max_parts),
          json::field("upload", &StartAnswer::upload, instrument_upload_record()),
          json::field("replayed", &StartAnswer::replayed),
      }};
  return r;
}

// etag is the only key and it is required, so {} fails with a missing-field error.
const json::Record<PartAnswer>& part_answer_record() {
  static const json::Record<PartAnswer> r{"struct R", {json::required("etag", &PartAnswer::etag)}};
  return r;
}

}  // namespace

std::optional<std::string> raw_upload_id_text(const InstrumentUpload& upload) {
  if (!upload.raw_upload_id) return std::nullopt;
  std::string text = json::dump_compact(*upload.raw_upload_id);
  std::size_t start = 0;
  while (start < text.size() && text[start] == '"') ++start;
  std::size_t end = text.size();
  while (end > start && text[end - 1] == '"') --end;
  return text.substr(start, end - start);
}

// Each reader hands the whole body to json::parse with the matching record; on failure the Result
// carries the error message with its line and column.
Result<InstrumentUpload> read_instrument_upload(std::string_view body) {
  return json::parse(body, instrument_upload_record());
}
Result<Uploaded> read_uploaded(std::string_view body) { return json::parse(body, uploaded_record()); }
Result<ServerPart> read_server_part(std::string_view body) { return json::parse(body, server_part_record()); }
Result<ResumeAnswer> read_resume_answer(std::string_view body) { return json::parse(body, resume_answer_record()); }
Result<StartAnswer> read_start_answer(std::string_view body) { return json::parse(body, start_answer_record()); }
Result<PartAnswer> read_part_answer(std::string_view body) { return json::parse(body, part_answer_record()); }

}  // namespace vi
