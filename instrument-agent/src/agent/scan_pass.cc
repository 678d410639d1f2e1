#include "agent/scan_pass.h"

#include <algorithm>
#include <expected>
#include <limits>

#include "agent/walk.h"
#include "agent/watch.h"
#include "base/text.h"
#include "logging/log.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/lock_probe.h"
#include "platform/reached_folder.h"
#include "platform/trust.h"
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

// Marks of the files of one walk.
constexpr std::uint8_t kRecorded = 1;  // the newest row stands for the file as walked
constexpr std::uint8_t kTwinKey = 2;   // another file of the walk has its key: never remembered

// Drops what the store says may no longer stand: every remembered file when
// the database was written from outside (or that could not be told), else
// the files whose newest rows the store saw leave the recorded states.
void apply_row_changes(ScanState& state, QueueStore& store) {
  RowChanges& changes = state.buffers.changes;
  store.take_row_changes(changes);
  if (changes.everything) {
    forget_recorded(state);
    return;
  }
  if (changes.files.empty()) return;
  std::sort(changes.files.begin(), changes.files.end());
  for (RecordedFiles& recorded : state.recorded) {
    auto changed = changes.files.begin();
    auto kept = recorded.files.begin();
    for (const RecordedFile& file : recorded.files) {
      while (changed != changes.files.end() && *changed < file.key) ++changed;
      if (changed != changes.files.end() && *changed == file.key) continue;
      *kept++ = file;
    }
    recorded.files.erase(kept, recorded.files.end());
  }
}

// True the first time in this life that `path` is warned about for
// `reason` (for HeldBack: at this size and time).
bool first_warning(ScanState& state, FileWarning reason, platform::NativeStringView path, std::uint64_t size = 0,
                   std::int64_t mtime_ns = 0) {
  return state.warned.insert(WarnedFile{platform::NativeString(path), reason, size, mtime_ns}).second;
}

// Why the file could not be opened or read, from the system's error.
Refused unreadable(const Error& error) {
  if (platform::is_not_regular_file(error)) return {Refusal::NotAFile, error.message()};
  if (platform::is_access_denied(error)) return {Refusal::AccessDenied, error.message()};
  return {Refusal::Unreadable, error.message()};
}

}  // namespace

std::optional<Refused> opened_refusal(const Result<platform::FileInfo>& info,
                                      const std::optional<platform::FileId>& listed) {
  // A file whose identity cannot be read cannot be told from another put
  // under its name: it is not taken until it can.
  if (!info) return unreadable(info.error());
  // Another file put under the name since the walk is that file's first
  // sighting, not this one's.
  if (listed && info->id != listed) return Refused{Refusal::Moved, "another file stands under its name"};
  return std::nullopt;
}

namespace {

// Reads the settled file `f` of a walk of the held `folder` for its digest,
// or says why it cannot. It is opened below the hold by the names the walk
// listed (from `names_at` on in its path), never through a link put on the
// way since, and must be the file the walk listed (its identity, where the
// walk read one); the probe, the hash and the re-check of its size and time
// then all go through that one handle.
// The file's stamp is the one its handle gave before the first byte was
// read: a write while it is hashed moves the file past it, so its upload
// hashes it again rather than trust a digest of no version of it.
struct Settled {
  FileHash hash;
  std::optional<platform::FileStamp> stamp;
};

std::expected<Settled, Refused> read_settled(const platform::ReachedFolder& folder, std::size_t names_at,
                                             const WalkedFile& f) {
  auto opened = platform::InputFile::open_below(folder, std::filesystem::path(f.path.substr(names_at)));
  if (!opened) {
    if (platform::is_held_by_writer(opened.error())) return std::unexpected(Refused{Refusal::Writer, {}});
    if (platform::is_not_below_folder(opened.error())) {
      return std::unexpected(Refused{Refusal::Moved, opened.error().message()});
    }
    return std::unexpected(unreadable(opened.error()));
  }
  platform::InputFile& file = *opened;
  const Result<platform::FileInfo> before = file.info();
  if (auto refused = opened_refusal(before, f.id)) return std::unexpected(std::move(*refused));
  if (platform::is_being_written(file)) return std::unexpected(Refused{Refusal::Writer, {}});
  auto hash = hash_file(file);
  if (!hash) return std::unexpected(unreadable(hash.error()));
  // Written to while it was hashed: the digest belongs to no version of it.
  auto after = file.info();
  if (!after || after->size != f.size || hash->bytes != f.size || after->mtime_ns != f.mtime_ns) {
    return std::unexpected(Refused{Refusal::Changed, {}});
  }
  return Settled{std::move(*hash), before->stamp()};
}

// What became of one file that needed work.
enum class Outcome { Recorded, Queued, Other };

// One watch of one pass.
class WatchScan {
 public:
  WatchScan(ScanState& state, QueueStore& store, const WatchConfig& watch, const platform::ReachedFolder& folder,
            std::string folder_text, std::chrono::nanoseconds settle, Clock::time_point now, std::string prefix,
            std::size_t names_at, const std::function<void()>& on_queued)
      : state_(state),
        store_(store),
        watch_(watch),
        folder_(folder),
        folder_text_(std::move(folder_text)),
        watch_key_(watch_key(folder_text_)),
        folder_is_text_(is_valid_text(watch.folder.native())),
        settle_(settle),
        now_(now),
        prefix_(std::move(prefix)),
        names_at_(names_at),
        on_queued_(on_queued) {}

  // Returns the rows queued, or the store's error. `recorded` holds the files
  // recorded at the last pass; it is replaced by those recorded now.
  Result<std::uint64_t> run(const std::vector<WalkedFile>& files, RecordedFiles& recorded) {
    ScanState::Buffers& b = state_.buffers;
    mark_recorded(files, recorded);

    std::uint64_t queued = 0;
    b.misses.clear();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const WalkedFile& f = files[i];
      if (!has_text(f)) {
        // A name that is not valid text would be stored with U+FFFD in its
        // path, which names another file or none: the upload could never
        // open it.
        skip(i, f, "file name cannot be stored as text, skipped: ");
      } else if ((b.marks[i] & kRecorded) != 0) {
        // A file skipped below is never remembered as recorded: what
        // memory holds needs no second look.
        still_recorded(f);
      } else if (escapes_remote_folder(f.rel)) {
        // A name may hold "\" and ":" on Linux; a server that reads "\" as
        // "/" would take x\..\..\y.csv for a path above the watch's remote
        // folder, and \y.csv or C:\y.csv for an absolute one.
        skip(i, f,
             "relative path has an empty part, a part of dots and spaces, or a drive when split at \"/\" and "
             "\"\\\", skipped: ");
      } else {
        b.misses.push_back(static_cast<std::uint32_t>(i));
      }
    }

    // Only the files that need work are looked up, in the walk's order.
    for (std::size_t start = 0; start < b.misses.size(); start += kLookupBatch) {
      const std::size_t end = std::min(b.misses.size(), start + kLookupBatch);
      b.rels.clear();
      for (std::size_t k = start; k < end; ++k) b.rels.push_back(files[b.misses[k]].rel);
      VI_ASSIGN(latest, store_.latest_items_for_files(folder_text_, b.rels));
      for (std::size_t k = start; k < end; ++k) {
        const std::uint32_t i = b.misses[k];
        VI_ASSIGN(outcome, file(files[i], latest[k - start]));
        if (outcome == Outcome::Recorded) b.marks[i] |= kRecorded;
        if (outcome == Outcome::Queued) ++queued;
      }
    }
    forget_unseen(state_, prefix_, seen_);

    // The probes are in key order, so the list comes out sorted.
    recorded.files.clear();
    recorded.files.reserve(static_cast<std::size_t>(std::count(b.marks.begin(), b.marks.end(), kRecorded)));
    for (const ScanState::Buffers::Probe& p : b.probes) {
      if (b.marks[p.index] != kRecorded) continue;
      const WalkedFile& f = files[p.index];
      recorded.files.push_back(RecordedFile{p.key, f.size, f.mtime_ns});
    }
    return queued;
  }

 private:
  // Marks the files that the last pass found recorded at the size and time
  // they have now: the keys of the walk, sorted, merged with the remembered
  // list (sorted too).
  void mark_recorded(const std::vector<WalkedFile>& files, const RecordedFiles& recorded) {
    ScanState::Buffers& b = state_.buffers;
    b.probes.clear();
    b.probes.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      b.probes.push_back({file_key(watch_key_, files[i].rel), static_cast<std::uint32_t>(i)});
    }
    std::sort(b.probes.begin(), b.probes.end(),
              [](const ScanState::Buffers::Probe& x, const ScanState::Buffers::Probe& y) { return x.key < y.key; });
    b.marks.assign(files.size(), 0);
    // Two names with one key: neither is believed from memory nor
    // remembered; the store decides for both.
    for (std::size_t k = 1; k < b.probes.size(); ++k) {
      if (b.probes[k].key == b.probes[k - 1].key) {
        b.marks[b.probes[k].index] |= kTwinKey;
        b.marks[b.probes[k - 1].index] |= kTwinKey;
      }
    }
    auto known = recorded.files.begin();
    for (const ScanState::Buffers::Probe& p : b.probes) {
      while (known != recorded.files.end() && known->key < p.key) ++known;
      if (known == recorded.files.end()) break;
      const WalkedFile& f = files[p.index];
      if (known->key == p.key && b.marks[p.index] == 0 && known->size == f.size && known->mtime_ns == f.mtime_ns) {
        b.marks[p.index] = kRecorded;
      }
    }
  }

  // Whether the file's path is valid text throughout, as is_valid_text of it
  // says, cheaply: the walk put U+FFFD into rel for every name that is not
  // text, so a rel without one means names of valid text.
  bool has_text(const WalkedFile& f) const {
    if (!folder_is_text_) return false;
    if (f.rel.find("\xEF\xBF\xBD") == std::string_view::npos) return true;
    return is_valid_text(f.path);
  }

  // Leaves the file out of this pass, saying why once per file.
  void skip(std::size_t i, const WalkedFile& f, std::string_view why) {
    state_.buffers.marks[i] &= static_cast<std::uint8_t>(~kRecorded);
    if (first_warning(state_, FileWarning::Skipped, f.path)) {
      log::warn(log::kAgent, std::string(why) + native_to_text(f.path));
    }
  }

  // The file's settle key.
  std::string key_of(const WalkedFile& f) const {
    std::string key;
    key.reserve(prefix_.size() + f.rel.size());
    return key.append(prefix_).append(f.rel);
  }

  // A recorded file has nothing settling.
  void still_recorded(const WalkedFile& f) {
    // The common case on a lab PC: no key is made unless something settles.
    if (!state_.settle.empty()) state_.settle.erase(key_of(f));
  }

  void reset(const std::string& key) {
    auto it = state_.settle.find(key);
    if (it != state_.settle.end()) it->second.first_seen = now_;
  }

  // A try of the settled file did not take it: the settle time starts again,
  // and the log says why as the reason wants.
  void refused(const std::string& key, const WalkedFile& f, const Refused& refusal) {
    const auto text = [&](const std::string& message, log::Level level) {
      log::event(level, log::kAgent, message, {log::text("file", std::string(f.rel))});
    };
    switch (refusal.why) {
      case Refusal::Writer:
        held_back(key, f, refusal);
        break;
      case Refusal::Unreadable:
        text("not readable yet: " + refusal.cause, log::Level::Debug);
        held_back(key, f, refusal);
        break;
      case Refusal::AccessDenied:
        text("not readable yet: " + refusal.cause,
             first_warning(state_, FileWarning::AccessDenied, f.path) ? log::Level::Warn : log::Level::Debug);
        break;
      case Refusal::NotAFile:
        // Nothing to upload until a file stands there again.
        if (first_warning(state_, FileWarning::NotAFile, f.path)) {
          text(native_to_text(f.path) + ": " + refusal.cause, log::Level::Warn);
        }
        break;
      case Refusal::Moved:
        // As for a file whose size or time changed: settled again from the
        // next pass.
        text("changed since the walk: " + refusal.cause, log::Level::Debug);
        break;
      case Refusal::Changed:
        got_through(key);
        break;
    }
    reset(key);
  }

  // A try of the settled file was refused for a reason that may pass: after
  // kHeldBackWarning of refusals for the same reason, one WARN for this
  // version of the file.
  void held_back(const std::string& key, const WalkedFile& f, const Refused& refusal) {
    auto it = state_.settle.find(key);
    if (it == state_.settle.end()) return;
    SettleEntry& entry = it->second;
    if (!entry.held_since || entry.held_by != refusal.why) {
      entry.held_since = now_;
      entry.held_by = refusal.why;
      return;
    }
    if (now_ - *entry.held_since < kHeldBackWarning ||
        !first_warning(state_, FileWarning::HeldBack, f.path, entry.size, entry.mtime_ns)) {
      return;
    }
    const std::string minutes = std::to_string(kHeldBackWarning.count());
    const std::string path = native_to_text(f.path);
    log::warn(log::kAgent,
              refusal.why == Refusal::Writer
                  ? path + " has been open for writing by another program for " + minutes +
                        " minutes; it goes up once that program closes it"
                  : path + " has not been readable for " + minutes + " minutes (" + refusal.cause +
                        "); it goes up once it can be read",
              {log::text("file", std::string(f.rel))});
  }

  // A try of the settled file got past the probe and the read.
  void got_through(const std::string& key) {
    auto it = state_.settle.find(key);
    if (it != state_.settle.end()) it->second.held_since.reset();
  }

  // The steps of one file that needs work, given its newest row.
  Result<Outcome> file(const WalkedFile& f, const std::optional<LatestItem>& latest) {
    if (latest && static_cast<std::uint64_t>(latest->size) == f.size && latest->mtime_ns == f.mtime_ns &&
        is_recorded(*latest)) {
      still_recorded(f);
      return Outcome::Recorded;
    }
    // Only files that may hold a settle entry need to be remembered as seen.
    std::string key = key_of(f);
    seen_.insert(key);

    if (!settle_check(state_, key, f.size, f.mtime_ns, now_, settle_)) return Outcome::Other;
    auto settled = read_settled(folder_, names_at_, f);
    if (!settled) {
      refused(key, f, settled.error());
      return Outcome::Other;
    }
    const FileHash& hash = settled->hash;
    got_through(key);

    const std::string remote = remote_path_for(watch_, f.rel);
    const std::string abs_path = native_to_text(f.path);
    const NewItem item{folder_text_, f.rel, remote, abs_path, hash.sha256, f.size, f.mtime_ns};
    VI_ASSIGN(last, store_.last_done_sha256(folder_text_, f.rel));
    Outcome outcome = Outcome::Other;
    if (last && *last == hash.sha256) {
      VI_TRY(store_.insert_item(item, ItemState::Skipped, kSameContents, settled->stamp));
    } else {
      VI_TRY(store_.insert_item(item, ItemState::Queued, std::nullopt, settled->stamp));
      log::info(log::kAgent, "queued",
                {log::text("file", std::string(f.rel)), log::display("size", std::to_string(f.size)),
                 log::text("sha256", hash.sha256)});
      outcome = Outcome::Queued;
      if (on_queued_) on_queued_();
    }
    state_.settle.erase(key);
    return outcome;
  }

  ScanState& state_;
  QueueStore& store_;
  const WatchConfig& watch_;
  const platform::ReachedFolder& folder_;  // held for the whole of the watch's scan
  const std::string folder_text_;
  const WatchKey watch_key_;
  const bool folder_is_text_;
  const std::chrono::nanoseconds settle_;
  const Clock::time_point now_;
  const std::string prefix_;
  const std::size_t names_at_;  // where the names below the watch folder begin in a walked path
  const std::function<void()>& on_queued_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

Result<ScanReport> scan_pass(ScanState& state, const AgentConfig& config, QueueStore& store,
                             const std::filesystem::path& excluded, const ScanClock& clock,
                             const std::function<void()>& on_queued) {
  state.reachability.resize(config.watches.size(), 2);
  state.recorded.resize(config.watches.size());
  for (std::size_t i = 0; i < config.watches.size(); ++i) {
    RecordedFiles& recorded = state.recorded[i];
    if (recorded.watch != config.watches[i]) {
      recorded.watch = config.watches[i];
      recorded.files.clear();
    }
  }
  state.unreachable_link.resize(config.watches.size());
  ScanReport report;
  WalkResult& walk = state.buffers.walk;
  // Once for every watch of the pass: a handful of entries.
  const ExcludedFolder own = read_excluded_folder(excluded, token_key_folder());
  const platform::TrustedAccounts trusted = platform::trusted_accounts();
  // The folders read in this pass, by identity, each with the position of
  // the watch that read it: one folder is read once, however it is spelled.
  std::vector<std::pair<platform::FileId, std::size_t>> read_folders;
  for (std::size_t i = 0; i < config.watches.size(); ++i) {
    const WatchConfig& watch = config.watches[i];
    const std::string mode_text(watch_mode_text(effective_mode(watch)));
    std::string folder_text = path_to_text(watch.folder);
    const WatchFilter filter{normalise_patterns(watch.include), normalise_patterns(watch.exclude)};

    // Only a hand edit of the settings gives a watch a prefix that breaks
    // the rule of the remote names (`watch add` refuses it): its files would
    // go outside the instrument's folder on the server, so none is taken.
    if (watch.remote_prefix) {
      if (std::optional<std::string> why = remote_prefix_fault(*watch.remote_prefix)) {
        if (state.bad_prefix_warned.insert(folder_text + '\n' + *watch.remote_prefix).second) {
          log::warn(log::kAgent, "folder is not watched: its remote prefix " + quoted_form(*watch.remote_prefix) +
                                     " cannot be used: " + *why,
                    {log::text("folder", folder_text)});
        }
        report.watching.push_back(WatchReport{folder_text, mode_text, false});
        continue;
      }
    }
    auto held = platform::reach_folder(watch.folder, trusted);
    const auto earlier = !held || !held->id() ? read_folders.end()
                                              : std::find_if(read_folders.begin(), read_folders.end(),
                                                             [&](const auto& r) { return r.first == *held->id(); });
    if (earlier != read_folders.end()) {
      const std::string earlier_text = path_to_text(config.watches[earlier->second].folder);
      if (state.duplicate_warned.insert(folder_text + '\n' + earlier_text).second) {
        log::warn(log::kAgent, "folder is the folder of the watch of " + earlier_text +
                                   ", spelled another way; its files are read once, by that watch",
                  {log::text("folder", folder_text)});
      }
      report.watching.push_back(WatchReport{folder_text, mode_text, false});
      continue;
    }
    Result<void> walked = held ? walk_watch_folder(*held, watch.recursive, filter, &own, walk) : fail(held.error());
    if (!walked) {
      // A link that another account put on the way is named, once for each
      // link, also when the folder could not be read before.
      const platform::LinkOfAnother* link = platform::link_of_another(walked.error());
      const std::string link_text = link ? path_to_text(link->link) : std::string();
      if (state.reachability[i] != 0 || (link && state.unreachable_link[i] != link_text)) {
        log::warn(log::kAgent,
                  link ? walked.error().message()
                       : "folder cannot be read (share offline or removed?): " + walked.error().message(),
                  {log::text("folder", folder_text)});
      }
      state.unreachable_link[i] = link_text;
      state.reachability[i] = 0;
      report.watching.push_back(WatchReport{folder_text, mode_text, false});
      continue;
    }
    state.unreachable_link[i].clear();
    if (walk.inside_excluded || walk.inside_key_folder) {
      // Only a hand edit of the settings makes such a watch (the commands
      // refuse it): the agent never reads its own folder, so say so once
      // and show the watch as not watched.
      if (state.inside_data_warned.insert(folder_text).second) {
        log::warn(log::kAgent,
                  walk.inside_excluded ? "folder lies inside the agent's data folder and is not watched"
                                       : "folder lies inside the folder of the agent's key and is not watched",
                  {log::text("folder", folder_text)});
      }
      report.watching.push_back(WatchReport{folder_text, mode_text, false});
      continue;
    }
    if (held->id()) read_folders.emplace_back(*held->id(), i);
    const Clock::time_point now = clock();
    if (state.reachability[i] == 0) log::info(log::kAgent, "folder is reachable again", {log::text("folder", folder_text)});
    state.reachability[i] = 1;
    report.watching.push_back(WatchReport{folder_text, mode_text, true});
    for (const std::string& message : walk.messages) log::debug(log::kAgent, "scan: " + message);
    for (platform::NativeStringView path : walk.too_long) {
      if (first_warning(state, FileWarning::Skipped, path)) {
        log::warn(log::kAgent, "path is longer than the system allows, skipped: " + native_to_text(path));
      }
    }

    // Right before the remembered files are believed: a change the store
    // noted after this is dropped by the next pass, as a lookup made now
    // would have missed it too.
    apply_row_changes(state, store);
    WatchScan scan(state, store, watch, *held, std::move(folder_text), settle_time(watch, config), now,
                   std::to_string(i) + ":", walk.names_at, on_queued);
    auto queued = scan.run(walk.files, state.recorded[i]);
    if (!queued) {
      // What the store said before the error may not be what it holds.
      forget_recorded(state);
      return fail(queued.error());
    }
    report.queued += *queued;
  }
  return report;
}

std::size_t WarnedFileHash::operator()(const WarnedFile& w) const noexcept {
  return std::hash<platform::NativeString>{}(w.path) ^ (static_cast<std::size_t>(w.reason) << 1) ^
         static_cast<std::size_t>(w.size) ^ static_cast<std::size_t>(w.mtime_ns);
}

void forget_recorded(ScanState& state) {
  for (RecordedFiles& recorded : state.recorded) recorded.files.clear();
}

namespace {

SettleEntry first_sighting(std::uint64_t size, std::int64_t mtime_ns, Clock::time_point now) {
  SettleEntry entry;
  entry.size = size;
  entry.mtime_ns = mtime_ns;
  entry.first_seen = now;
  return entry;
}

}  // namespace

bool settle_check(ScanState& state, const std::string& key, std::uint64_t size, std::int64_t mtime_ns,
                  Clock::time_point now, std::chrono::nanoseconds settle) {
  auto [it, inserted] = state.settle.try_emplace(key, first_sighting(size, mtime_ns, now));
  if (inserted) return false;
  SettleEntry& entry = it->second;
  if (entry.size != size || entry.mtime_ns != mtime_ns) {
    entry = first_sighting(size, mtime_ns, now);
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
  const std::string_view p = remote_prefix_folder(*watch.remote_prefix);
  if (p.empty()) return std::string(rel);
  std::string out(p);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out + "/" + std::string(rel);
}

}  // namespace vi
