// The scan pass: the only place where files become queue rows. One pass looks
// at every watched folder once: walks it, passes over files the queue already
// records at their present size and time, holds new or changed files back
// until they have stayed the same for the settle time, leaves files that a
// program still writes, hashes the rest, checks they did not change meanwhile
// and inserts a row: Queued, or Skipped when the contents equal those of the
// file's last completed upload.
//
// Blocking file and database work only; runs on the scan task's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/walk.h"
#include "base/error.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "settings/config.h"
#include "settings/status.h"
#include "store/queue_store.h"

namespace vi {

using ScanClock = std::function<std::chrono::steady_clock::time_point()>;

// The last error of a row skipped because its contents were uploaded already.
inline constexpr std::string_view kSameContents = "same contents as the last upload";

// How long a settled file may be refused, try after try, before the log
// says so: another program that keeps a result file open would otherwise
// hold it back in silence.
inline constexpr std::chrono::minutes kHeldBackWarning{10};

// Why a try did not take a settled file.
enum class Refusal : std::uint8_t {
  Writer,        // another program has it open for writing
  Unreadable,    // it could not be opened or read, for a reason that may pass
  AccessDenied,  // the agent's account may not read it
  NotAFile,      // a pipe or a folder stands under its name now
  Moved,         // its name no longer leads to the file the walk listed
  Changed,       // its size or time changed while it was read
};

// A try that did not take a settled file.
struct Refused {
  Refusal why;
  std::string cause;  // the system's message or what was found; empty for Writer and Changed
};

struct SettleEntry {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  // When this size and time were first seen (or the entry was last reset).
  std::chrono::steady_clock::time_point first_seen;
  // Since when every try of this version was refused for `held_by` (Writer
  // or Unreadable), with no try in between that got past the probe and the
  // read. A new size or time is a new entry.
  std::optional<std::chrono::steady_clock::time_point> held_since;
  Refusal held_by = Refusal::Writer;
};

// What a file is warned about once.
enum class FileWarning : std::uint8_t {
  Skipped,       // left out for what its path is (see ScanState::warned)
  NotAFile,      // no regular file stands under its name
  AccessDenied,  // the agent's account may not read it
  HeldBack,      // refused for kHeldBackWarning, try after try
};

// A warning given: the file by its system path, the reason and, for
// HeldBack, the version (size and time) it was given for; 0 otherwise.
struct WarnedFile {
  platform::NativeString path;
  FileWarning reason = FileWarning::Skipped;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const WarnedFile&) const = default;
};

struct WarnedFileHash {
  std::size_t operator()(const WarnedFile& w) const noexcept;
};

// A file whose newest row stood for it at the last pass: the file's key
// (watch text and rel) with the size and time that row recorded.
struct RecordedFile {
  FileKey key;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// The files of one watch position that the queue recorded at its last
// successful pass, so a pass over unchanged files need not ask the store
// again. The store names every file whose newest row stops standing for it
// (QueueStore::take_row_changes); a pass drops those before it believes the
// rest. Emptied when the watch at this position is another or changed, after
// a store error and when the database was written from outside.
struct RecordedFiles {
  std::optional<WatchConfig> watch;  // the watch the files were recorded for
  std::vector<RecordedFile> files;   // sorted by key, keys unique
};

// What passes remember between each other; one per scan task (one life).
struct ScanState {
  // Files seen new or changed and not recorded yet, by settle key: the
  // watch's position, ":", the file's rel.
  std::unordered_map<std::string, SettleEntry> settle;
  // Per watch position: 0 the last walk failed, 1 it succeeded, 2 no walk yet.
  std::vector<std::uint8_t> reachability;
  // Warnings given in this life, each once: files left out for what their
  // paths are (a name that cannot be held as text, a path too long for the
  // system, a "." or ".." part), found not to be regular files or denied to
  // the agent; and each version of a file held back for kHeldBackWarning.
  std::unordered_set<WarnedFile, WarnedFileHash> warned;
  // Watch folders, by folder text, already warned about in this life for
  // lying inside the data folder.
  std::unordered_set<std::string> inside_data_warned;
  // Watches, by folder text and remote prefix, already warned about in this
  // life for a prefix that breaks the rule of the remote names.
  std::unordered_set<std::string> bad_prefix_warned;
  // Per watch position.
  std::vector<RecordedFiles> recorded;
  // Per watch position: the link of another account that the last WARN of
  // an unreadable folder named (empty for none).
  std::vector<std::string> unreachable_link;
  // Watches already warned about in this life for naming the folder of an
  // earlier watch: the later's folder text, "\n", the earlier's.
  std::unordered_set<std::string> duplicate_warned;

  // Kept from pass to pass only so that their storage is reused.
  struct Buffers {
    WalkResult walk;
    RowChanges changes;
    struct Probe {
      FileKey key;
      std::uint32_t index = 0;  // in walk.files
    };
    std::vector<Probe> probes;
    std::vector<std::uint8_t> marks;  // per file of the walk
    std::vector<std::uint32_t> misses;
    std::vector<std::string_view> rels;
  } buffers;
};

struct ScanReport {
  std::uint64_t queued = 0;  // rows inserted as Queued (not Skipped)
  std::vector<WatchReport> watching;
};

// One pass over `config`'s watches. Each watch folder is reached from the
// root without following a link that another account owns
// (platform::reach_folder) and held while the watch is scanned: it is listed,
// and its files are opened, through the hold, never by its name again. A
// folder whose way passes such a link is not read: one WARN "{folder} is
// reached through {link}, a link that another account owns" (again only for
// another link, or after the folder was read), reported not reachable, as a
// folder that cannot be read is; INFO when it is read again. One folder is
// read once per pass, however config.json spells it: a later watch of a
// folder read already (by identity) is skipped, reported not reachable, with
// one WARN per life naming both. `clock` is read once per watch, right after
// its walk has read the files' metadata, and that instant is the "now" of
// every settle decision of that watch (so time spent hashing one watch's
// files never makes a later sighting look older than it is). The walks never
// enter `excluded` (the data folder) and never take a file or folder that is
// one of its own by identity, nor the folder that holds the token's key or
// what is in it, read once at the start of the pass (a hard link to the
// token, a second mount of the logs); a watch whose folder lies in either
// lists nothing and is reported not reachable, with one WARN per life. A
// settled file is opened below the hold by the names the walk listed, never
// through a link, and must be the file the walk listed (its identity, where
// the walk read one; one whose identity cannot be read is not taken); the
// lock probe, the hash and the re-check of its size and time all go through
// that one open file. Fails only with a queue-store error, returned
// unchanged; rows inserted before it stay and later watches are not looked at
// in this pass. `on_queued`, when given, is called right after each Queued
// row is inserted (not for Skipped ones), on this thread, so the upload
// worker can start on it while the pass goes on through a large drop.
Result<ScanReport> scan_pass(ScanState& state, const AgentConfig& config, QueueStore& store,
                             const std::filesystem::path& excluded, const ScanClock& clock,
                             const std::function<void()>& on_queued = {});

// Whether a settled file, opened below its watch folder, may be taken for the
// file that the walk listed with the identity `listed`, given what info() of
// the open file gave: none when it may; Moved when it is another file; when
// its identity cannot be read, the refusal of a file that cannot be read
// (Unreadable or AccessDenied, with the system's message).
std::optional<Refused> opened_refusal(const Result<platform::FileInfo>& info,
                                      const std::optional<platform::FileId>& listed);

// Records a sighting of the file at `key`; true when it has kept this size
// and time for at least `settle` (equality counts), never on a first sighting
// or a changed one.
bool settle_check(ScanState& state, const std::string& key, std::uint64_t size, std::int64_t mtime_ns,
                  std::chrono::steady_clock::time_point now, std::chrono::nanoseconds settle);

// Forgets every recorded file of every watch position.
void forget_recorded(ScanState& state);

// Drops the entries whose key begins with `prefix` and is not in `seen`.
void forget_unseen(ScanState& state, std::string_view prefix, const std::unordered_set<std::string>& seen);

// The path under which the server stores the file: rel, below the watch's
// remote prefix (the folder it names, remote_prefix_folder, with "\" made
// "/") when it names one.
std::string remote_path_for(const WatchConfig& watch, std::string_view rel);

}  // namespace vi
