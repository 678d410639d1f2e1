// Sending one queued file in numbered parts. Every step is recorded in the
// file's queue row (which server-side upload, which part size, which parts
// the server confirmed), so that a later attempt, after a failure, a stop or
// a restart, asks the server what it holds and sends only the missing parts.
#pragma once

#include <optional>
#include <string_view>

#include "api/api_client.h"
#include "base/error.h"
#include "platform/file.h"
#include "store/queue_store.h"
#include "upload/outcome.h"

namespace vi {

// Resumes the row's multipart upload, or starts one, sends the missing parts
// one after another and completes it. Returns an outcome for every server
// answer (never Vanished), or an internal error (a queue statement failed, an
// abandoned upload could not be remembered, a part cannot be held in
// memory), which the caller turns into a retry. No stop is consulted between
// parts: once called it runs to its end. `source_mtime` is the file's
// modification time as RFC 3339 text with milliseconds; `file` is the row's
// file, opened and compared with the row by the caller, from which every part
// is read, and `opened` its stamp as its handle gave it then (none where the
// file system gives none). Before the first part the file is shown to be
// the one that the row's digest stands for: by that stamp when it is the
// row's, otherwise by hashing it through `file` (the same digest goes on and
// its stamp becomes the row's; another is Changed). Runs on the upload
// worker's thread.
Result<UploadOutcome> upload_multipart(const ApiClient& api, QueueStore& store, const QueueItem& item,
                                       std::string_view source_mtime, const ProgressFn& progress,
                                       platform::InputFile& file, const std::optional<platform::FileStamp>& opened);

}  // namespace vi
