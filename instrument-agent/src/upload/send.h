// Sending one queued file: the file is compared with its row again, then sent
// in one request (after its bytes are hashed again) or in parts. Every path
// ends in an UploadOutcome; nothing here records it in the row.
#pragma once

#include <cstdint>
#include <optional>

#include "api/api_client.h"
#include "base/error.h"
#include "settings/config.h"
#include "store/queue_store.h"
#include "upload/outcome.h"

namespace vi {

// The size limits in force for one file.
struct EffectiveLimits {
  std::optional<std::uint64_t> max_file_bytes;  // none: no per-file limit
  std::uint64_t single_put_max = 0;             // largest size sent in one request
  bool operator==(const EffectiveLimits&) const = default;
};

// The server's per-file limit when present and not 0; the smaller of the
// local single-request limit and the server's when that is present and not 0.
// The upload worker computes them from the current settings for every file.
EffectiveLimits limits_of(const AgentConfig& config);

// Examines the file again and sends it. Internal errors (a queue statement,
// the multipart upload's own failures) are returned as errors.
Result<UploadOutcome> check_and_send(const ApiClient& api, QueueStore& store, const QueueItem& item,
                                     const EffectiveLimits& limits, const ProgressFn& progress);

// check_and_send with every internal error turned into a retry; a row that
// will not be uploaded in its present form (changed, vanished, refused) has
// the multipart upload it may hold aborted and cleared. Never fails. Runs on
// the upload worker's thread.
UploadOutcome upload_item(const ApiClient& api, QueueStore& store, const QueueItem& item, const EffectiveLimits& limits,
                          const ProgressFn& progress);

}  // namespace vi
