#include "agent/scan_pass.h"

#include <algorithm>
#include <limits>

#include "agent/walk.h"
#include "agent/watch.h"
#include "base/text.h"
#include "logging/log.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/lock_probe.h"
#include "upload/hash.h"

namespace vi {

namespace {

using Clock = std::chrono::steady_clock;

// Files looked up in the queue with one statement.
constexpr std::size_t kLookupBatch = 512;

// The settle time of a watch: its own, else the global one; at least 1 s.
std::chrono::nanoseconds settle_time(const WatchConfig& watch, const AgentConfig& config) {
  std::uint64_t secs = watch.settle_secs.value_or(config.settle_secs);
  if (secs == 0) secs = 1;
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000'000);
  if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Whether the file's newest row already stands for its present version. A
// skip counts only when it was for unchanged contents: the upload worker also
// skips a file it could not find (a share briefly offline), and such a file
// must be taken again once it is back.
bool is_recorded(const LatestItem& latest) {
  switch (latest.state) {
    case ItemState::Queued:
    case ItemState::Done:
    case ItemState::Failed:
      return true;
    case ItemState::Skipped:
      return latest.last_error == kSameContents;
    case ItemState::Superseded:
      return false;
  }
  return false;
}

// One watch of one pass.
class WatchScan {
 public:
  WatchScan(ScanState& state, QueueStore& store, const WatchConfig& watch, std::string folder_text,
            std::chrono::nanoseconds settle, Clock::time_point now, std::string prefix,
            const std::function<void()>& on_queued)
      : state_(state),
        store_(store),
        watch_(watch),
        folder_text_(std::move(folder_text)),
        settle_(settle),
        now_(now),
        prefix_(std::move(prefix)),
        on_queued_(on_queued) {}

  // Returns the rows queued, or the store's error.
  Result<std::uint64_t> run(const std::vector<WalkedFile>& files) {
    std::uint64_t queued = 0;
    std::vector<std::string_view> rels;
    for (std::size_t start = 0; start < files.size(); start += kLookupBatch) {
      const std::size_t end = std::min(files.size(), start + kLookupBatch);
      rels.clear();
      for (std::size_t i = start; i < end; ++i) rels.push_back(files[i].rel);
      VI_ASSIGN(latest, store_.latest_items_for_files(folder_text_, rels));
      for (std::size_t i = start; i < end; ++i) {
        VI_ASSIGN(taken, file(files[i], latest[i - start]));
        if (taken) ++queued;
      }
    }
    forget_unseen(state_, prefix_, seen_);
    return queued;
  }

 private:
  void reset(const std::string& key) {
    auto it = state_.settle.find(key);
    if (it != state_.settle.end()) it->second.first_seen = now_;
  }

  // The steps of one file, given its newest row; true when it was queued.
  Result<bool> file(const WalkedFile& f, const std::optional<LatestItem>& latest) {
    // A name that is not valid text would be stored with U+FFFD in its path,
    // which names another file or none: the upload could never open it.
    if (!is_valid_text(f.path)) {
      if (state_.unnamed_warned.insert(f.path).second) {
        log::warn(log::kAgent, "file name cannot be stored as text, skipped: " + native_to_text(f.path));
      }
      return false;
    }
    if (latest && static_cast<std::uint64_t>(latest->size) == f.size && latest->mtime_ns == f.mtime_ns &&
        is_recorded(*latest)) {
      // The common case on a lab PC: no key is made unless something settles.
      if (!state_.settle.empty()) state_.settle.erase(prefix_ + f.rel);
      return false;
    }
    // Only files that may hold a settle entry need to be remembered as seen.
    std::string key = prefix_ + f.rel;
    seen_.insert(key);

    if (!settle_check(state_, key, f.size, f.mtime_ns, now_, settle_)) return false;

    const std::filesystem::path path(f.path);
    if (platform::is_being_written(path)) {
      reset(key);
      return false;
    }

    auto hash = hash_file(path);
    if (!hash) {
      const std::string text = "not readable yet: " + hash.error().message();
      if (platform::is_access_denied(hash.error()) && state_.unreadable_warned.insert(key).second) {
        log::warn(log::kAgent, text, {log::text("file", f.rel)});
      } else {
        log::debug(log::kAgent, text, {log::text("file", f.rel)});
      }
      reset(key);
      return false;
    }

    // Written to while it was hashed: the digest belongs to no version of it.
    auto now = platform::file_info(path);
    if (!now || !now->has_value() || (*now)->size != f.size || hash->bytes != f.size ||
        (*now)->mtime_ns != f.mtime_ns) {
      reset(key);
      return false;
    }

    const std::string remote = remote_path_for(watch_, f.rel);
    const std::string abs_path = native_to_text(f.path);
    const NewItem item{folder_text_, f.rel, remote, abs_path, hash->sha256, f.size, f.mtime_ns};
    VI_ASSIGN(last, store_.last_done_sha256(folder_text_, f.rel));
    bool queued = false;
    if (last && *last == hash->sha256) {
      VI_TRY(store_.insert_item(item, ItemState::Skipped, kSameContents));
    } else {
      VI_TRY(store_.insert_item(item, ItemState::Queued, std::nullopt));
      log::info(log::kAgent, "queued",
                {log::text("file", f.rel), log::display("size", std::to_string(f.size)),
                 log::text("sha256", hash->sha256)});
      queued = true;
      if (on_queued_) on_queued_();
    }
    state_.settle.erase(key);
    return queued;
  }

  ScanState& state_;
  QueueStore& store_;
  const WatchConfig& watch_;
  const std::string folder_text_;
  const std::chrono::nanoseconds settle_;
  const Clock::time_point now_;
  const std::string prefix_;
  const std::function<void()>& on_queued_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

Result<ScanReport> scan_pass(ScanState& state, const AgentConfig& config, QueueStore& store,
                             const std::filesystem::path& excluded, const ScanClock& clock,
                             const std::function<void()>& on_queued) {
  state.reachability.resize(config.watches.size(), 2);
  ScanReport report;
  for (std::size_t i = 0; i < config.watches.size(); ++i) {
    const WatchConfig& watch = config.watches[i];
    const std::string mode_text(watch_mode_text(effective_mode(watch)));
    std::string folder_text = path_to_text(watch.folder);
    const WatchFilter filter{normalise_patterns(watch.include), normalise_patterns(watch.exclude)};

    auto walk = walk_watch_folder(watch.folder, watch.recursive, filter, excluded);
    if (!walk) {
      if (state.reachability[i] != 0) {
        log::warn(log::kAgent, "folder cannot be read (share offline or removed?): " + walk.error().message(),
                  {log::text("folder", folder_text)});
      }
      state.reachability[i] = 0;
      report.watching.push_back(WatchReport{folder_text, mode_text, false});
      continue;
    }
    const Clock::time_point now = clock();
    if (state.reachability[i] == 0) log::info(log::kAgent, "folder is reachable again", {log::text("folder", folder_text)});
    state.reachability[i] = 1;
    report.watching.push_back(WatchReport{folder_text, mode_text, true});
    for (const std::string& message : walk->messages) log::debug(log::kAgent, "scan: " + message);

    WatchScan scan(state, store, watch, std::move(folder_text), settle_time(watch, config), now,
                   std::to_string(i) + ":", on_queued);
    VI_ASSIGN(queued, scan.run(walk->files));
    report.queued += queued;
  }
  return report;
}

bool settle_check(ScanState& state, const std::string& key, std::uint64_t size, std::int64_t mtime_ns,
                  Clock::time_point now, std::chrono::nanoseconds settle) {
  auto [it, inserted] = state.settle.try_emplace(key, SettleEntry{size, mtime_ns, now});
  if (inserted) return false;
  SettleEntry& entry = it->second;
  if (entry.size != size || entry.mtime_ns != mtime_ns) {
    entry = SettleEntry{size, mtime_ns, now};
    return false;
  }
  const auto elapsed = now > entry.first_seen ? now - entry.first_seen : Clock::duration::zero();
  return elapsed >= settle;
}

void forget_unseen(ScanState& state, std::string_view prefix, const std::unordered_set<std::string>& seen) {
  std::erase_if(state.settle, [&](const auto& entry) {
    return entry.first.starts_with(prefix) && !seen.contains(entry.first);
  });
}

std::string remote_path_for(const WatchConfig& watch, std::string_view rel) {
  if (!watch.remote_prefix) return std::string(rel);
  std::string_view p = *watch.remote_prefix;
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  while (!p.empty() && separator(p.front())) p.remove_prefix(1);
  while (!p.empty() && separator(p.back())) p.remove_suffix(1);
  if (p.empty()) return std::string(rel);
  std::string out(p);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out + "/" + std::string(rel);
}

}  // namespace vi
