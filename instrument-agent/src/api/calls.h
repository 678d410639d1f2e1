// The nine calls of the instrument API, each on the wire as the server
// expects it. Every call runs on the calling thread, blocks until its answer
// (or its deadline) and returns the call's answer record or an ApiError; none
// retries and none logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "api/api_error.h"
#include "api/heartbeat_body.h"
#include "api/instrument_config.h"
#include "api/upload_records.h"
#include "base/version.h"
#include "platform/http.h"

namespace vi {

// POST {server}/api/instrument/enroll with {"agentVersion","code","hostname"}
// and no Authorization, on `client` (the exchange's own). Label "enrol".
ApiResult<Enrolled> enroll_instrument(platform::HttpClient& client, std::string_view server, std::string_view code,
                                      std::string_view hostname, const ApiTimeouts& timeouts = {});

// GET config. Label "config".
ApiResult<ConfigAnswer> fetch_config(const ApiClient& api);

// POST heartbeat with the body in compact form. Label "heartbeat".
ApiResult<ConfigAnswer> post_heartbeat(const ApiClient& api, const HeartbeatBody& body);

// PUT upload?path=... with the whole file. Label "upload". `source_mtime` is
// YYYY-MM-DDTHH:MM:SS.mmmZ; `bytes` must stay alive during the call.
ApiResult<Uploaded> put_upload(const ApiClient& api, std::string_view remote_path, std::string_view sha256,
                               std::string_view upload_id, std::string_view source_mtime, std::string_view bytes);

// GET upload/multipart?multipartId=...&uploadId=... Label "upload (resume)".
ApiResult<ResumeAnswer> resume_multipart(const ApiClient& api, std::string_view multipart_id,
                                         std::string_view upload_id);

// POST upload/multipart {"action":"create",...}. Label "upload (start)".
ApiResult<StartAnswer> start_multipart(const ApiClient& api, std::string_view remote_path, std::uint64_t size,
                                       std::string_view sha256, std::string_view upload_id,
                                       std::string_view source_mtime);

// PUT upload/multipart?multipartId=...&uploadId=...&partNumber=N with the
// part's bytes and no Content-Type. Label "upload (part)".
ApiResult<PartAnswer> put_part(const ApiClient& api, std::string_view multipart_id, std::string_view upload_id,
                               std::uint64_t part_number, std::string_view bytes);

// (part number, ETag) pairs in the order they are sent.
using CompletedParts = std::vector<std::pair<std::uint64_t, std::string>>;

// POST upload/multipart {"action":"complete",...}. Label "upload (finish)".
ApiResult<Uploaded> finish_multipart(const ApiClient& api, std::string_view multipart_id, std::string_view upload_id,
                                     const CompletedParts& parts);

// POST upload/multipart {"action":"abort",...}; any JSON answer is success.
// Label "upload (abort)".
ApiResult<void> abort_multipart(const ApiClient& api, std::string_view multipart_id, std::string_view upload_id);

// The bodies, exactly as sent (compact, keys in byte order).
std::string enrolment_body(std::string_view code, std::string_view hostname);
std::string create_body(std::string_view remote_path, std::uint64_t size, std::string_view sha256,
                        std::string_view upload_id, std::string_view source_mtime);
std::string complete_body(std::string_view multipart_id, std::string_view upload_id, const CompletedParts& parts);
std::string abort_body(std::string_view multipart_id, std::string_view upload_id);

}  // namespace vi
