/*
 * Builds and sends the nine instrument API requests. Each call forms an ApiRequest (enrolment
 * directly, the others through build_request on an ApiClient), sets its query, headers, body and
 * deadline, and passes it to send_request with a short label and a reader that turns a 2xx body
 * into the answer record. Error answers come back as ApiErrors whose messages begin with that
 * label. The four body builders assign their keys in byte order and write compact JSON, which the
 * tests compare byte for byte.
 */
#include "api/calls.h"

#include <fmt/format.h>

#include "api/normalize.h"
#include "base/json.h"
#include "base/text.h"

namespace vi {

namespace {

using platform::HttpMethod;

// The returned lambda holds a reference to `record`, so it is only usable while that record lives.
// Each call here builds it and passes it to send_request within one expression.
template <class T>
auto record_reader(const json::Record<T>& record) {
  return [&record](std::string_view body) { return json::parse(body, record); };
}

}  // namespace

// Only the code is trimmed. The tests show leading spaces and a trailing multi-byte blank removed,
// while the hostname is sent unchanged even when it is not ASCII.
std::string enrolment_body(std::string_view code, std::string_view hostname) {
  json::Value body = json::Value::object();
  body["agentVersion"] = kAgentVersion;
  body["code"] = trim(code);
  body["hostname"] = hostname;
  return json::dump_compact(body);
}

// `size` goes out as a JSON number; 1048576 appears as the digits 1048576.
std::string create_body(std::string_view remote_path, std::uint64_t size, std::string_view sha256,
                        std::string_view upload_id, std::string_view source_mtime) {
  json::Value body = json::Value::object();
  body["action"] = "create";
  body["contentType"] = "application/octet-stream";
  body["path"] = remote_path;
  body["sha256"] = sha256;
  body["size"] = size;
  body["sourceMtime"] = source_mtime;
  body["uploadId"] = upload_id;
  return json::dump_compact(body);
}

// Parts are written in the order of the vector, with no sorting and no removal of duplicates. The
// caller is responsible for the order the server needs.
std::string complete_body(std::string_view multipart_id, std::string_view upload_id, const CompletedParts& parts) {
  json::Value list = json::Value::array();
  for (const auto& [number, etag] : parts) {
    json::Value part = json::Value::object();
    part["etag"] = etag;
    part["partNumber"] = number;
    list.push_back(std::move(part));
  }
  json::Value body = json::Value::object();
  body["action"] = "complete";
  body["multipartId"] = multipart_id;
  body["parts"] = std::move(list);
  body["uploadId"] = upload_id;
  return json::dump_compact(body);
}

std::string abort_body(std::string_view multipart_id, std::string_view upload_id) {
  json::Value body = json::Value::object();
  body["action"] = "abort";
  body["multipartId"] = multipart_id;
  body["uploadId"] = upload_id;
  return json::dump_compact(body);
}

// Uses the caller's client and no token, since enrolment is what yields the token. The standard
// deadline is taken from `timeouts`, not from an ApiClient.
ApiResult<Enrolled> enroll_instrument(platform::HttpClient& client, std::string_view server, std::string_view code,
                                      std::string_view hostname, const ApiTimeouts& timeouts) {
  // A server address given with a trailing "/ " still yields the path /api/instrument/enroll in
  // the tests.
  ApiRequest request(HttpMethod::Post, fmt::format("{}/api/instrument/enroll", normalize_server(server)));
  request.header("X-Client-Type", "instrument-agent");
  request.json_body(enrolment_body(code, hostname));
  request.timeout(timeouts.standard);
  return send_request<Enrolled>(client, request, "enrol", record_reader(enrolled_record()));
}

// No deadline is set here; the tests record 60 s for this call with default timeouts.
ApiResult<ConfigAnswer> fetch_config(const ApiClient& api) {
  ApiRequest request = build_request(api, HttpMethod::Get, "config");
  return send_request<ConfigAnswer>(api.http(), request, "config", record_reader(config_answer_record()));
}

ApiResult<ConfigAnswer> post_heartbeat(const ApiClient& api, const HeartbeatBody& body) {
  ApiRequest request = build_request(api, HttpMethod::Post, "heartbeat");
  request.json_body(heartbeat_body_text(body));
  return send_request<ConfigAnswer>(api.http(), request, "heartbeat", record_reader(config_answer_record()));
}

// Headers are added in this order, and the test checks the order the client receives:
// Authorization, X-Client-Type, Content-Type, then the three x- headers.
ApiResult<Uploaded> put_upload(const ApiClient& api, std::string_view remote_path, std::string_view sha256,
                               std::string_view upload_id, std::string_view source_mtime, std::string_view bytes) {
  ApiRequest request = build_request(api, HttpMethod::Put, "upload");
  // The path goes in the query, percent-encoded: "Plate 1/a&b.csv" arrives as
  // path=Plate+1%2Fa%26b.csv.
  request.query({{"path", remote_path}});
  request.header("Content-Type", "application/octet-stream");
  request.header("x-vestrana-sha256", std::string(sha256));
  request.header("x-vestrana-upload-id", std::string(upload_id));
  request.header("x-vestrana-source-mtime", std::string(source_mtime));
  request.bytes_body(bytes);
  // The deadline grows with the body size. In the tests 262,143 bytes or fewer get 60 s and
  // 262,144 bytes get 61 s.
  request.timeout(upload_timeout(bytes.size(), api.timeouts()));
  return send_request<Uploaded>(api.http(), request, "upload", read_uploaded);
}

ApiResult<ResumeAnswer> resume_multipart(const ApiClient& api, std::string_view multipart_id,
                                         std::string_view upload_id) {
  ApiRequest request = build_request(api, HttpMethod::Get, "upload/multipart");
  request.query({{"multipartId", multipart_id}, {"uploadId", upload_id}});
  return send_request<ResumeAnswer>(api.http(), request, "upload (resume)", read_resume_answer);
}

ApiResult<StartAnswer> start_multipart(const ApiClient& api, std::string_view remote_path, std::uint64_t size,
                                       std::string_view sha256, std::string_view upload_id,
                                       std::string_view source_mtime) {
  ApiRequest request = build_request(api, HttpMethod::Post, "upload/multipart");
  request.json_body(create_body(remote_path, size, sha256, upload_id, source_mtime));
  return send_request<StartAnswer>(api.http(), request, "upload (start)", read_start_answer);
}

// Unlike put_upload, no Content-Type is set; the test checks that the header is absent.
ApiResult<PartAnswer> put_part(const ApiClient& api, std::string_view multipart_id, std::string_view upload_id,
                               std::uint64_t part_number, std::string_view bytes) {
  ApiRequest request = build_request(api, HttpMethod::Put, "upload/multipart");
  // part_number is turned into decimal text (12 becomes "12") and kept in a local for as long as
  // the request is built and sent.
  const std::string number = std::to_string(part_number);
  request.query({{"multipartId", multipart_id}, {"uploadId", upload_id}, {"partNumber", number}});
  request.bytes_body(bytes);
  request.timeout(upload_timeout(bytes.size(), api.timeouts()));
  return send_request<PartAnswer>(api.http(), request, "upload (part)", read_part_answer);
}

ApiResult<Uploaded> finish_multipart(const ApiClient& api, std::string_view multipart_id, std::string_view upload_id,
                                     const CompletedParts& parts) {
  ApiRequest request = build_request(api, HttpMethod::Post, "upload/multipart");
  request.json_body(complete_body(multipart_id, upload_id, parts));
  // The finish call gets its own longer deadline (900 s in the tests), separate from the
  // size-based one used for parts.
  request.timeout(api.timeouts().finish);
  return send_request<Uploaded>(api.http(), request, "upload (finish)", read_uploaded);
}

// Any JSON value counts as success and is discarded. An empty or unparsable 2xx body fails as a
// transient "unexpected answer".
ApiResult<void> abort_multipart(const ApiClient& api, std::string_view multipart_id, std::string_view upload_id) {
  ApiRequest request = build_request(api, HttpMethod::Post, "upload/multipart");
  request.json_body(abort_body(multipart_id, upload_id));
  // Passes on the ApiError from sending or reading unchanged; the parsed value itself is not used.
  VI_TRY(send_request<json::Value>(api.http(), request, "upload (abort)", json::parse_value));
  return {};
}

}  // namespace vi
