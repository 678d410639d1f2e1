// Aborting multipart uploads that are no longer wanted (the file changed,
// vanished or was refused, or needs more parts than the server allows), and
// retrying the aborts that failed, which the queue store remembers across
// restarts. An abort that fails is never the caller's error: only store
// errors leave these functions. Both run on the upload worker's thread.
#pragma once

#include <string_view>

#include "api/api_client.h"
#include "base/error.h"
#include "store/queue_store.h"

namespace vi {

// Asks the server to abort the upload; when that fails (other than the
// upload being gone already) logs it and remembers the abort. `file` is the
// row's relative path, for the log only. Fails only when remembering fails.
Result<void> abort_abandoned_upload(const ApiClient& api, QueueStore& store, std::string_view multipart_id,
                                    std::string_view upload_id, std::string_view file);

// Tries every remembered abort once, oldest first: done or gone forgets it; a
// failure counts an attempt, or gives up once 50 counted attempts have failed
// before (the server expires the upload). A store error ends the round at
// once; the aborts not yet tried wait for the next round.
Result<void> retry_pending_aborts(const ApiClient& api, QueueStore& store);

}  // namespace vi
