#include "upload/multipart.h"

// GCC 12 reports a moved std::variant of strings inside std::expected as
// maybe used uninitialized (a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "api/calls.h"
#include "logging/log.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "upload/aborts.h"
#include "upload/hash.h"
#include "upload/part_geometry.h"

namespace vi {

namespace {

struct UploadState {
  std::string multipart_id;
  std::uint64_t part_size = 0;
  PartEntries parts;
};

bool is_listed(const PartEntries& parts, std::uint64_t p) {
  return std::binary_search(parts.begin(), parts.end(), std::pair<std::uint64_t, std::string>{p, {}},
                            [](const auto& a, const auto& b) { return a.first < b.first; });
}

void insert_sorted(PartEntries& parts, std::uint64_t p, std::string etag) {
  auto at = std::upper_bound(parts.begin(), parts.end(), p, [](std::uint64_t v, const auto& e) { return v < e.first; });
  parts.insert(at, {p, std::move(etag)});
}

// The buffer of the parts, allocated once per attempt and reused by every
// part: a fresh buffer per part would cost the allocator, the page faults of
// new memory and a zero fill, each part again. Every byte of a part is read
// from the file before the part is sent, so nothing is zero-filled. A part
// that this computer could never hold is refused before anything is
// allocated, and a failed allocation is an error, not the end of the process.
class PartBuffer {
 public:
  Result<std::span<char>> get(std::uint64_t length) {
    if (length > buffer_.size()) {
      const std::uint64_t physical = platform::physical_memory_bytes();
      if (length > std::numeric_limits<std::size_t>::max() / 2 || (physical != 0 && length > physical)) {
        return fail(too_large(length));
      }
      buffer_ = platform::LargeBuffer();
      auto fresh = platform::LargeBuffer::allocate(static_cast<std::size_t>(length));
      if (!fresh) return fail(too_large(length));
      buffer_ = std::move(*fresh);
    }
    return buffer_.span().first(static_cast<std::size_t>(length));
  }

 private:
  static std::string too_large(std::uint64_t length) {
    return fmt::format("a part of {} bytes is too large to hold in memory", length);
  }

  platform::LargeBuffer buffer_;
};

void report(const ProgressFn& progress, std::uint64_t sent, std::uint64_t size) {
  if (progress) progress(sent, size);
}

UploadOutcome unreadable(const Error& error) {
  return UploadOutcome{outcome::Changed{"the file shrank or became unreadable during the upload: " + error.message()}};
}

// Whether the open file is the one whose bytes the row's digest stands for,
// asked before its first part is sent: none when it is, the outcome
// otherwise. Its stamp answers at no cost when it is the row's. A file
// touched since it was hashed, another file put in its place, or a row made
// before rows kept stamps is hashed once through this handle (which has read
// nothing yet): the same digest goes on, and its stamp becomes the row's so
// that a later attempt need not read it twice.
Result<std::optional<UploadOutcome>> confirm_hashed(QueueStore& store, const QueueItem& item,
                                                    platform::InputFile& file,
                                                    const std::optional<platform::FileStamp>& opened) {
  if (opened && item.stamp == opened) return std::nullopt;
  auto hashed = hash_file(file);
  if (!hashed) return unreadable(hashed.error());
  if (hashed->bytes != static_cast<std::uint64_t>(item.size) || hashed->sha256 != item.sha256) {
    return UploadOutcome{outcome::Changed{outcome::kContentsChangedAfterHashed}};
  }
  if (opened) ignore_error(store.set_stamp(item.id, *opened), "it only spares a later attempt this hash");
  return std::nullopt;
}

}  // namespace

Result<UploadOutcome> upload_multipart(const ApiClient& api, QueueStore& store, const QueueItem& item,
                                       std::string_view source_mtime, const ProgressFn& progress,
                                       platform::InputFile& file, const std::optional<platform::FileStamp>& opened) {
  const std::uint64_t size = static_cast<std::uint64_t>(item.size);
  UploadState state;
  bool have_state = false;

  // 1-2. Resume the row's upload when it names one with a usable part size.
  if (item.server_upload_id && item.part_size && *item.part_size > 0) {
    auto resumed = resume_multipart(api, *item.server_upload_id, item.upload_id);
    if (resumed) {
      if (resumed->upload) return UploadOutcome{outcome::Stored{Uploaded{*resumed->upload, resumed->replayed}}};
      state.multipart_id = *item.server_upload_id;
      state.part_size = static_cast<std::uint64_t>(*item.part_size);
      for (const auto& part : resumed->parts) state.parts.emplace_back(part.part_number, part.etag);
      log::info(log::kUpload, "resuming upload",
                {log::text("file", item.rel), log::display("parts", std::to_string(resumed->parts.size()))});
      have_state = true;
    } else if (resumed.error().is(ApiError::Kind::UploadGone)) {
      log::info(log::kUpload, "server no longer has the upload, starting again: " + resumed.error().message(),
                {log::text("file", item.rel)});
      VI_TRY(store.clear_multipart(item.id));
    } else {
      return outcome_from_error(resumed.error());
    }
  }

  // 3. Start a new upload.
  if (!have_state) {
    auto started = start_multipart(api, item.remote_path, size, item.sha256, item.upload_id, source_mtime);
    if (!started) return outcome_from_error(started.error());
    if (started->upload) return UploadOutcome{outcome::Stored{Uploaded{*started->upload, started->replayed}}};
    if (!started->multipart_id || started->multipart_id->empty()) {
      return UploadOutcome{outcome::RetryLater{"upload (start): no multipartId in the answer", std::nullopt}};
    }
    if (!started->part_size || *started->part_size == 0) {
      return UploadOutcome{outcome::RetryLater{"upload (start): no partSize in the answer", std::nullopt}};
    }
    const std::uint64_t count = PartGeometry(size, *started->part_size).count();
    if (started->max_parts && count > *started->max_parts) {
      VI_TRY(abort_abandoned_upload(api, store, *started->multipart_id, item.upload_id, item.rel));
      return UploadOutcome{outcome::Rejected{
          fmt::format("file too large: needs {} parts, the server allows {}", count, *started->max_parts)}};
    }
    VI_TRY(store.set_multipart(item.id, *started->multipart_id, static_cast<std::int64_t>(*started->part_size)));
    state.multipart_id = *started->multipart_id;
    state.part_size = *started->part_size;
  }

  // 4. Keep only the parts that belong to this file, in order, once each.
  const PartGeometry geometry(size, state.part_size);
  const std::uint64_t count = geometry.count();
  state.parts = settle_parts(std::move(state.parts), count);
  VI_TRY(store.save_parts(item.id, state.parts));

  // 5. Report what the server holds already.
  std::uint64_t sent = 0;
  for (const auto& part : state.parts) sent += geometry.length(part.first);
  report(progress, sent, size);

  // 6. Send the missing parts in ascending order, once the open file is
  // shown to be the queued one: the server's completion refuses the parts
  // of another file only after they have all left the computer, and the
  // agent may read files that whoever put one in this place could not.
  bool checked = false;
  PartBuffer part_buffer;
  for (std::uint64_t p = 1; p <= count; ++p) {
    if (is_listed(state.parts, p)) continue;
    if (!checked) {
      VI_ASSIGN(refused, confirm_hashed(store, item, file, opened));
      if (refused) return std::move(*refused);
      checked = true;
    }
    const std::uint64_t length = geometry.length(p);
    VI_ASSIGN(buffer, part_buffer.get(length));
    if (auto read = file.read_exact_at(geometry.offset(p), buffer); !read) return unreadable(read.error());
    auto answer = put_part(api, state.multipart_id, item.upload_id, p, std::string_view(buffer.data(), buffer.size()));
    if (!answer) {
      if (answer.error().is(ApiError::Kind::UploadGone)) {
        VI_TRY(store.clear_multipart(item.id));
        return UploadOutcome{outcome::RetryLater{answer.error().message(), std::nullopt}};
      }
      return outcome_from_error(answer.error());
    }
    insert_sorted(state.parts, p, std::move(answer->etag));
    VI_TRY(store.save_parts(item.id, state.parts));
    sent += length;
    report(progress, sent, size);
  }

  // 7. Complete.
  auto finished = finish_multipart(api, state.multipart_id, item.upload_id, state.parts);
  if (finished) return UploadOutcome{outcome::Stored{std::move(*finished)}};
  const ApiError& error = finished.error();
  if (error.is(ApiError::Kind::HashMismatch)) {
    VI_TRY(abort_abandoned_upload(api, store, state.multipart_id, item.upload_id, item.rel));
    VI_TRY(store.clear_multipart(item.id));
    return UploadOutcome{outcome::Changed{error.message()}};
  }
  if (error.is(ApiError::Kind::UploadGone)) {
    VI_TRY(store.clear_multipart(item.id));
    return UploadOutcome{outcome::RetryLater{error.message(), std::nullopt}};
  }
  return outcome_from_error(error);
}

}  // namespace vi
