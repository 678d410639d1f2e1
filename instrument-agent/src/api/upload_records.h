// The answers of the upload calls, read from the server's JSON. Only read,
// never written. Each reader takes a whole answer body (one JSON value, in
// object or array form, white space around it allowed) and returns the record
// or the reader's error text; nothing is half-read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vi {

// The server's description of a stored file. Every member is optional; a
// JSON null reads as absent.
struct InstrumentUpload {
  std::optional<nlohmann::json> id;
  std::optional<std::string> upload_id;       // "uploadId"
  std::optional<std::string> requested_path;  // "requestedPath"
  std::optional<std::string> path;
  std::optional<bool> renamed;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  std::optional<std::string> version_id;         // "versionId"
  std::optional<nlohmann::json> fingerprint_id;  // "fingerprintId"
  std::optional<nlohmann::json> raw_upload_id;   // "rawUploadId"
  std::optional<bool> unchanged;
  std::optional<bool> locked;
  std::optional<std::string> locked_until;  // "lockedUntil"
  std::optional<std::string> lock_error;    // "lockError"
  std::optional<std::string> status;

  bool operator==(const InstrumentUpload&) const = default;
};

// The raw upload id as text: compact JSON with every double quote at its
// start and end removed ("abc" -> abc, 42 -> 42); nullopt when absent.
std::optional<std::string> raw_upload_id_text(const InstrumentUpload& upload);

// Answer of put_upload and finish_multipart.
struct Uploaded {
  InstrumentUpload upload;  // absent key: every field absent; null refused
  std::optional<bool> replayed;
  bool operator==(const Uploaded&) const = default;
};

// One part the server already holds.
struct ServerPart {
  std::uint64_t part_number = 0;  // "partNumber", required
  std::string etag;               // required
  std::optional<std::uint64_t> size;
  bool operator==(const ServerPart&) const = default;
};

// Answer of resume_multipart.
struct ResumeAnswer {
  std::vector<ServerPart> parts;  // absent key: empty; null refused
  std::optional<InstrumentUpload> upload;
  std::optional<bool> replayed;
  bool operator==(const ResumeAnswer&) const = default;
};

// Answer of start_multipart.
struct StartAnswer {
  std::optional<std::string> multipart_id;  // "multipartId"
  std::optional<std::uint64_t> part_size;   // "partSize"
  std::optional<std::uint64_t> max_parts;   // "maxParts"
  std::optional<InstrumentUpload> upload;
  std::optional<bool> replayed;
  bool operator==(const StartAnswer&) const = default;
};

// Answer of put_part.
struct PartAnswer {
  std::string etag;  // required
  bool operator==(const PartAnswer&) const = default;
};

Result<InstrumentUpload> read_instrument_upload(std::string_view body);
Result<Uploaded> read_uploaded(std::string_view body);
Result<ServerPart> read_server_part(std::string_view body);
Result<ResumeAnswer> read_resume_answer(std::string_view body);
Result<StartAnswer> read_start_answer(std::string_view body);
Result<PartAnswer> read_part_answer(std::string_view body);

}  // namespace vi
