#include "upload/send.h"

// GCC 12 reports a moved std::variant of strings inside std::expected as
// maybe used uninitialized (a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "api/calls.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "upload/aborts.h"
#include "upload/hash.h"
#include "upload/multipart.h"

namespace vi {

namespace {

constexpr const char* kChangedAfterQueued = "the file changed after it was queued";

std::string mtime_text(std::int64_t mtime_ns) {
  const auto since_epoch = std::chrono::nanoseconds(mtime_ns);
  return format_rfc3339(SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch)), 3);
}

void report(const ProgressFn& progress, std::uint64_t sent, std::uint64_t size) {
  if (progress) progress(sent, size);
}

// A file that this computer could never hold in memory (a single-request
// limit set far above its memory) is refused before anything is allocated.
bool could_hold(std::uint64_t size) {
  const std::uint64_t physical = platform::physical_memory_bytes();
  return size < std::numeric_limits<std::size_t>::max() / 2 && (physical == 0 || size <= physical);
}

}  // namespace

EffectiveLimits limits_of(const AgentConfig& config) {
  EffectiveLimits limits;
  limits.single_put_max = config.max_single_put;
  if (config.instrument && config.instrument->limits) {
    const Limits& server = *config.instrument->limits;
    if (server.max_file_bytes && *server.max_file_bytes != 0) limits.max_file_bytes = server.max_file_bytes;
    if (server.single_put_max_bytes && *server.single_put_max_bytes != 0) {
      limits.single_put_max = std::min(limits.single_put_max, *server.single_put_max_bytes);
    }
  }
  return limits;
}

Result<UploadOutcome> check_and_send(const ApiClient& api, QueueStore& store, const QueueItem& item,
                                     const EffectiveLimits& limits, const ProgressFn& progress) {
  const std::filesystem::path path = path_from_text(item.abs_path);
  const std::uint64_t size = static_cast<std::uint64_t>(item.size);
  const auto retry = [&path](const Error& error) {
    return UploadOutcome{outcome::RetryLater{path_to_text(path) + ": " + error.message(), std::nullopt}};
  };

  // The watch folder is reached as the scan reaches it, never through a link
  // of another account, and the file from it by the names the scan listed,
  // never through a link put on the way since; its metadata, and every byte
  // sent, in one request or in parts, come through this one handle.
  auto file = platform::InputFile::open_below(path_from_text(item.watch), path_from_text(item.rel));
  if (!file) {
    if (platform::is_not_found(file.error())) {
      return UploadOutcome{outcome::Vanished{"the file was removed before it could be uploaded"}};
    }
    // A link or a pipe where the file or a folder of its path was: not the
    // file that was queued.
    if (platform::is_not_below_folder(file.error()) || platform::is_not_regular_file(file.error()) ||
        platform::link_of_another(file.error())) {
      return UploadOutcome{outcome::Changed{kChangedAfterQueued}};
    }
    return retry(file.error());
  }
  auto info = file->info();
  if (!info) return retry(info.error());

  if (limits.max_file_bytes && size > *limits.max_file_bytes) {
    return UploadOutcome{outcome::Rejected{
        fmt::format("{} bytes is over the server's per-file limit of {} bytes", size, *limits.max_file_bytes)}};
  }
  if (info->size != size) return UploadOutcome{outcome::Changed{kChangedAfterQueued}};
  if (info->mtime_ns != item.mtime_ns) return UploadOutcome{outcome::Changed{kChangedAfterQueued}};

  const std::string source_mtime = mtime_text(info->mtime_ns);

  if (size > limits.single_put_max || item.server_upload_id) {
    return upload_multipart(api, store, item, source_mtime, progress, *file, info->stamp());
  }

  const std::string too_large = fmt::format("a file of {} bytes is too large to hold in memory", size);
  if (!could_hold(size)) return fail(too_large);
  // Every byte sent in one request is hashed as it is read and compared with
  // the row's digest before the request goes out, whatever the file's stamp.
  // One byte more than the row's size, so that a file that grew shows. The
  // bytes are hashed as they are read: the same digest as hashing them
  // afterwards, without walking the whole file in memory a second time.
  auto buffer = platform::LargeBuffer::allocate(static_cast<std::size_t>(size) + 1);
  if (!buffer) return fail(too_large);
  auto read = read_and_hash(*file, buffer->span());
  if (!read) return retry(read.error());
  // A file longer than its row's size cannot hold the row's contents (and
  // its bytes beyond the buffer were hashed, not kept).
  if (read->sha256 != item.sha256 || read->bytes >= buffer->size()) {
    return UploadOutcome{outcome::Changed{outcome::kContentsChangedAfterHashed}};
  }
  const std::string_view bytes(buffer->data(), static_cast<std::size_t>(read->bytes));

  report(progress, 0, size);
  auto answer = put_upload(api, item.remote_path, item.sha256, item.upload_id, source_mtime, bytes);
  if (!answer) return outcome_from_error(answer.error());
  report(progress, size, size);
  report(progress, size, size);
  return UploadOutcome{outcome::Stored{std::move(*answer)}};
}

UploadOutcome upload_item(const ApiClient& api, QueueStore& store, const QueueItem& item, const EffectiveLimits& limits,
                          const ProgressFn& progress) {
  auto internal = [&item](const Error& error) {
    return UploadOutcome{outcome::RetryLater{item.rel + ": " + error.message(), std::nullopt}};
  };
  auto sent = check_and_send(api, store, item, limits, progress);
  if (!sent) return internal(sent.error());
  UploadOutcome result = std::move(*sent);

  const bool abandoned = std::holds_alternative<outcome::Changed>(result) ||
                         std::holds_alternative<outcome::Vanished>(result) ||
                         std::holds_alternative<outcome::Rejected>(result);
  if (!abandoned) return result;

  // The multipart upload may have been started or dropped during this very
  // attempt, so the row is read again.
  auto row = store.get_item(item.id);
  if (!row) return internal(row.error());
  if (!row->has_value() || !(*row)->server_upload_id) return result;
  const QueueItem& current = **row;
  if (auto aborted = abort_abandoned_upload(api, store, *current.server_upload_id, current.upload_id, current.rel);
      !aborted) {
    return internal(aborted.error());
  }
  if (auto cleared = store.clear_multipart(item.id); !cleared) return internal(cleared.error());
  return result;
}

}  // namespace vi
