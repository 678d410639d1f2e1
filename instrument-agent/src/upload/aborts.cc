/*
 * Sends multipart aborts through abort_multipart and keeps the failed ones in the queue store's
 * pending list, whose stored attempt count decides when retrying stops.
 */
#include "upload/aborts.h"

#include "api/calls.h"
#include "logging/log.h"

namespace vi {

namespace {
// A remembered abort whose stored count is above this when its retry fails is
// given up: 51 retries in all after the first failed attempt.
constexpr std::int64_t kMaxAbortAttempts = 49;
}  // namespace

Result<void> abort_abandoned_upload(const ApiClient& api, QueueStore& store, std::string_view multipart_id,
                                    std::string_view upload_id, std::string_view file) {
  auto answer = abort_multipart(api, multipart_id, upload_id);
  // An upload the server no longer has needs no abort, so this counts as done.
  if (answer || answer.error().is(ApiError::Kind::UploadGone)) return {};
  log::warn(log::kUpload, "could not abort the abandoned upload yet, will retry: " + answer.error().display(),
            {log::text("file", std::string(file))});
  return store.add_pending_abort(multipart_id, upload_id);
}

Result<void> retry_pending_aborts(const ApiClient& api, QueueStore& store) {
  VI_ASSIGN(pending, store.list_pending_aborts());
  for (const PendingAbort& abort : pending) {
    auto answer = abort_multipart(api, abort.multipart_id, abort.upload_id);
    Result<void> recorded;
    if (answer || answer.error().is(ApiError::Kind::UploadGone)) {
      log::info(log::kUpload, "abandoned upload aborted", {log::text("multipart", abort.multipart_id)});
      recorded = store.remove_pending_abort(abort.multipart_id);
    } else if (abort.attempts > kMaxAbortAttempts) {
      log::warn(log::kUpload,
                "giving up aborting the abandoned upload (the server expires it): " + answer.error().display(),
                {log::text("multipart", abort.multipart_id)});
      recorded = store.remove_pending_abort(abort.multipart_id);
    } else {
      log::debug(log::kUpload, "abort retry failed: " + answer.error().display(),
                 {log::text("multipart", abort.multipart_id)});
      recorded = store.bump_abort_attempts(abort.multipart_id);
    }
    // The first store error ends the loop, so the rows after it are not tried this round.
    VI_TRY(recorded);
  }
  return {};
}

}  // namespace vi
