/*
 * Works out where the agent's data folder lies and takes it for use. data_dir_from_env applies a
 * pure rule to two environment values, default_data_dir feeds it this process's environment, and
 * the *_path helpers name the entries inside. take_data_folder walks to the folder with the
 * trusted accounts and refuses a way, folder or entry that another account may change. Only after
 * those checks pass does it hand the walk to make_data_dirs, which makes each missing folder
 * through the held parent and then logs. check_data_entries reads the top level first and the logs
 * folder only when that passes, and the ensure_data_dirs overloads pick the trusted accounts and
 * drop the hold.
 */
#include "settings/data_dir.h"

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/os_words.h"
#include "platform/paths.h"
#include "platform/user.h"

namespace vi {
namespace {

// Copies the literal one char at a time into the string's own character type, so one literal
// serves both the std::string and std::wstring instantiations.
template <class S>
S widen(const char* ascii) {
  S out;
  for (const char* p = ascii; *p != '\0'; ++p) out.push_back(static_cast<typename S::value_type>(*p));
  return out;
}

template <class S>
bool is_bare_drive(const S& s) {
  using C = typename S::value_type;
  // A drive letter, a colon and nothing else: "C:" passes; "1:" fails on the digit and "C:\" fails
  // on the size.
  if (s.size() != 2 || s[1] != C(':')) return false;
  C c = s[0];
  return (c >= C('A') && c <= C('Z')) || (c >= C('a') && c <= C('z'));
}

}  // namespace

template <class S>
S windows_join(const S& base, const S& component) {
  using C = typename S::value_type;
  S out = base;
  // No separator is added after an empty base, a trailing slash of either kind, or a bare drive:
  // "D:\Data\" + "x" gives "D:\Data\x", and "E:" + "x" gives the drive-relative "E:x".
  bool separated = base.empty() || base.back() == C('\\') || base.back() == C('/') || is_bare_drive(base);
  if (!separated) out.push_back(C('\\'));
  out += component;
  return out;
}

template <class S>
S data_dir_from_env(platform::PathStyle style, const std::optional<S>& instrument_dir,
                    const std::optional<S>& program_data) {
  // An empty value counts as unset and falls through to the defaults; a non-empty one is returned
  // as given, even when relative.
  if (instrument_dir && !instrument_dir->empty()) return *instrument_dir;
  // The Posix rule ignores program_data entirely.
  if (style == platform::PathStyle::Posix) return widen<S>("/var/lib/vestrana-instrument");
  // Only an unset ProgramData falls back; a set but empty one stays empty, so both joins leave a
  // relative result.
  S base = program_data ? *program_data : widen<S>("C:\\ProgramData");
  // Example: ProgramData "D:\Data" gives "D:\Data\Vestrana" after the first join and
  // "D:\Data\Vestrana\Instrument" after the second.
  return windows_join(windows_join(base, widen<S>("Vestrana")), widen<S>("Instrument"));
}

// The templates are defined only in this file, so these explicit instantiations are the only
// character types that callers can link against.
template std::string windows_join(const std::string&, const std::string&);
template std::wstring windows_join(const std::wstring&, const std::wstring&);
template std::string data_dir_from_env(platform::PathStyle, const std::optional<std::string>&,
                                       const std::optional<std::string>&);
template std::wstring data_dir_from_env(platform::PathStyle, const std::optional<std::wstring>&,
                                        const std::optional<std::wstring>&);

// The native-width values go straight into the path, so a Windows value is not narrowed on the
// way.
std::filesystem::path default_data_dir() {
  return std::filesystem::path(data_dir_from_env(platform::native_path_style(),
                                                 platform::env_native("VESTRANA_INSTRUMENT_DIR"),
                                                 platform::env_native("ProgramData")));
}

std::filesystem::path config_path(const std::filesystem::path& data_dir) { return data_dir / "config.json"; }

std::filesystem::path queue_path(const std::filesystem::path& data_dir) { return data_dir / "queue.sqlite"; }

std::filesystem::path logs_path(const std::filesystem::path& data_dir) { return data_dir / "logs"; }

namespace {

// "create {folder}: {cause}", with the way on when the account may not.
Error create_error(const std::filesystem::path& folder, const Error& cause) {
  // The cause stays attached beneath "create {folder}".
  Error error = cause.context("create " + path_to_text(folder));
  // The default folder is the system's (/var/lib on Linux): an ordinary
  // user who tries `run` or `enroll` there must learn the way on, which
  // the system's "Permission denied" does not tell.
  if (platform::is_access_denied(cause)) {
    // The new error is built from the whole chain's text plus the hint, so on this branch the
    // message carries the cause's text and there is no separate cause object.
    return Error(error.chain() + "; " + std::string(platform::data_folder_denied_hint(platform::host_words())));
  }
  return error;
}

Error refused(const std::filesystem::path& data_dir, const std::string& why,
              std::optional<platform::Outsider> outsider = std::nullopt) {
  // The message reads "data folder {path} {why}" followed by the hint; when an outsider is known,
  // it also rides along as an UntrustedPath payload that callers can look up.
  std::string message = "data folder " + path_to_text(data_dir) + " " + why + std::string(kOwnDataFolderHint);
  if (!outsider) return Error(std::move(message));
  return Error::with_payload(std::move(message), platform::UntrustedPath(std::move(*outsider)));
}

// Why an entry is not of the agent's kind where a folder (or a file) of the
// agent's belongs; none when it is.
std::optional<std::string> wrong_kind(const platform::HeldEntry& entry, bool folder) {
  using platform::EntryKind;
  // Link and other kinds are checked before folder or file, so a link that points to a folder is
  // reported as a link.
  if (entry.kind == EntryKind::Link) return "is a link";
  if (entry.kind == EntryKind::Other) return "is not a file or folder";
  if (folder && entry.kind != EntryKind::Folder) return "is a file, not a folder";
  if (!folder && entry.kind == EntryKind::Folder) return "is a folder, not a file";
  // A second name of a file elsewhere: taking it would take that file.
  if (!folder && entry.links != 1) return "has other links";
  return std::nullopt;
}

// The first entry of `folder` refused; `logs` gets the name of the logs
// folder when the folder holds one (`logs` null: the entries of logs).
Result<std::optional<DataEntryRefusal>> first_refused(const platform::HeldFolder& folder,
                                                      const std::filesystem::path& within, const DataNames& names,
                                                      std::optional<std::filesystem::path>* logs) {
  VI_ASSIGN(entries, folder.entries());
  for (platform::HeldEntry& entry : entries) {
    const std::string name = path_to_text(entry.name);
    // Entries are matched through data_entry_key, so on Windows "LOGS" is the logs folder too;
    // logs_path({}) yields the bare name. In the logs pass `logs` is null, so nothing there counts
    // as logs.
    const bool is_logs = logs != nullptr && data_entry_key(name) == data_entry_key(path_to_text(logs_path({})));
    // An empty DataNames accepts every name. The name check comes before the kind check, so an
    // unaccepted name is refused as not the agent's whatever its kind.
    if (names && !names(name, logs == nullptr)) {
      return DataEntryRefusal{within / entry.name, "is not the agent's", std::nullopt};
    }
    // In the logs pass is_logs is false, so every entry there must be a file with one name.
    if (auto why = wrong_kind(entry, is_logs)) return DataEntryRefusal{within / entry.name, *why, std::nullopt};
    if (entry.outsider) {
      std::string words = platform::outsider_words(*entry.outsider);
      return DataEntryRefusal{within / entry.name, std::move(words), std::move(entry.outsider)};
    }
    // The name is recorded as it is spelled on disk, so the later open finds it even when its case
    // differs on Windows.
    if (is_logs) *logs = entry.name;
  }
  return std::optional<DataEntryRefusal>();
}

}  // namespace

std::string data_entry_key(std::string_view name) {
  std::string key(name);
  if (platform::native_path_style() == platform::PathStyle::Windows) {
    // Only ASCII A–Z are lowered, and only on Windows: "Config.json" becomes "config.json", while
    // on Posix it keeps its case.
    for (char& c : key) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

std::string way_refused_words(const platform::FolderWayRefused& way) {
  switch (way.why) {
    case platform::FolderWayRefused::Why::ForeignLink:
      return "is reached through " + path_to_text(way.at) + ", a link that another account owns";
    case platform::FolderWayRefused::Why::ReparsePoint:
      return "is reached through " + path_to_text(way.at) + ", a link or junction";
    case platform::FolderWayRefused::Why::UnsafeStep:
      // UnsafeStep leaves the switch and takes the message after it.
      break;
  }
  return "is reached from " + path_to_text(way.from) + ", which another account controls, into " +
         path_to_text(way.at) + ", which it does not";
}

Result<std::optional<DataEntryRefusal>> check_data_entries(const platform::HeldFolder& data,
                                                           const std::filesystem::path& shown,
                                                           const DataNames& names) {
  std::optional<std::filesystem::path> logs;
  // The top level is checked first with &logs, which also learns the logs folder's on-disk name.
  auto own = first_refused(data, {}, names, &logs);
  if (!own) return fail(own.error().context("read " + path_to_text(shown)));
  // The function returns here when the top level already holds a refusal or has no logs folder, so
  // logs is read only after its parent passes.
  if (*own || !logs) return own;
  auto read_error = [&](const Error& e) { return e.context("read " + path_to_text(shown / *logs)); };
  auto held_logs = data.open_folder(*logs);
  if (!held_logs) return fail(read_error(held_logs.error()));
  // A null `logs` makes `names` see in_logs as true, and `within` = *logs makes refusals read like
  // "logs/x".
  auto logged = first_refused(*held_logs, *logs, names, nullptr);
  if (!logged) return fail(read_error(logged.error()));
  return logged;
}

Result<platform::HeldFolder> take_data_folder(const std::filesystem::path& data_dir,
                                              platform::TrustedAccounts trusted, DataTaker taker) {
  auto walk = [&]() -> Result<platform::WalkedFolder> {
    auto walked = platform::walk_to_own_folder(data_dir, trusted);
    if (!walked) {
      // A refused way becomes a "data folder {path} …" refusal with the hint; any other walk error
      // is passed on unchanged.
      if (const auto* way = walked.error().find<platform::FolderWayRefused>()) {
        return fail(refused(data_dir, way_refused_words(*way)));
      }
      return fail(std::move(walked.error()));
    }
    return walked;
  };
  VI_ASSIGN(walked, walk());
  // Walked again trusting the owner, so that the folders of its own on the
  // way (its home) are judged as its own too.
  if (walked.missing.empty() && taker == DataTaker::Command && platform::running_as_superuser()) {
    if (const std::string owner = walked.held.owner(); !trusted.contains(owner)) {
      trusted.ids.push_back(owner);
      VI_ASSIGN(again, walk());
      walked = std::move(again);
    }
  }
  const bool exists = walked.missing.empty();
  if (exists) {
    if (auto outsider = walked.held.outsider(platform::Judged::OwnFolder)) {
      const std::string words = platform::outsider_words(*outsider);
      return fail(refused(data_dir, words, std::move(outsider)));
    }
  }
  // The folder itself was judged above, by its own rule.
  if (const auto& way = walked.open_way; way && way->outsider && !(exists && way->itself)) {
    return fail(refused(data_dir,
                        "lies in " + path_to_text(way->folder) + ", which " + platform::outsider_words(*way->outsider),
                        way->outsider));
  }
  if (exists) {
    // No DataNames is passed, so every name is accepted and only kind, links and outsiders decide.
    VI_ASSIGN(entry, check_data_entries(walked.held, data_dir));
    // One that another account may change is named as the reads of the
    // settings name it; one of the wrong kind is the folder's fault.
    if (entry && entry->outsider) {
      return fail(Error::with_payload(path_to_text(data_dir / entry->name) + " " + entry->why +
                                          std::string(kOwnDataFolderHint),
                                      platform::UntrustedPath(std::move(*entry->outsider))));
    }
    if (entry) return fail(refused(data_dir, "holds " + path_to_text(entry->name) + ", which " + entry->why));
  }
  // Use::Own here makes every missing folder on the way private as well, not only the data folder.
  return make_data_dirs(std::move(walked), data_dir, platform::HeldFolder::Use::Own);
}

Result<void> ensure_data_dirs(const std::filesystem::path& data_dir, const platform::TrustedAccounts& trusted) {
  // The held folder is dropped once the take succeeds, releasing the hold.
  VI_TRY(take_data_folder(data_dir, trusted, DataTaker::Agent));
  return {};
}

Result<void> ensure_data_dirs(const std::filesystem::path& data_dir) {
  VI_TRY(take_data_folder(data_dir, platform::trusted_accounts(kDefaultServiceAccount), DataTaker::Command));
  return {};
}

Result<platform::HeldFolder> make_data_dirs(platform::WalkedFolder walked, const std::filesystem::path& data_dir,
                                            platform::HeldFolder::Use way) {
  using Use = platform::HeldFolder::Use;
  platform::HeldFolder folder = std::move(walked.held);
  // Each missing name is made inside the folder made just before it. For missing {x, y, data}, x
  // and y get `way`, and the last one, the data folder, always gets Use::Own.
  for (std::size_t i = 0; i < walked.missing.size(); ++i) {
    const std::filesystem::path& name = walked.missing[i];
    auto made = folder.make_folder(name, i + 1 == walked.missing.size() ? Use::Own : way);
    if (!made) return fail(create_error(folder.path() / name, made.error()));
    // Someone was quicker: what another account made is not the install's to take.
    if (made->foreign_owner())
      return fail("create " + path_to_text(made->path()) + ": another account made it meanwhile");
    // The next missing folder is made inside this new hold.
    folder = std::move(*made);
  }
  // show_as comes before logs is made, so the returned folder is shown as `data_dir`.
  folder.show_as(data_dir);
  // This step runs on every take, not only when folders were missing. The logs hold is not kept,
  // and its error names logs_path(data_dir).
  auto logs = folder.make_folder(logs_path({}), Use::Own);
  if (!logs) return fail(create_error(logs_path(data_dir), logs.error()));
  return folder;
}

}  // namespace vi
