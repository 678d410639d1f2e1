#include "platform/windows/way.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "base/text.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/reached_folder.h"
#include "platform/windows/file_id_win.h"
#include "platform/windows/nt_open.h"
#include "platform/windows/trust.h"

#include <winioctl.h>
#include <winternl.h>

namespace vi::platform::way {

namespace {

// As many reparse points as the system follows in one path.
constexpr int kMaxLinks = 63;

bool same_text(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

bool is_drive(std::wstring_view name) {
  return name.size() == 2 && name[1] == L':' && ((name[0] >= L'A' && name[0] <= L'Z') || (name[0] >= L'a' && name[0] <= L'z'));
}

// --- the system's lookups -----------------------------------------------

struct SystemNode final : Node {
  explicit SystemNode(Handle h) : handle(std::move(h)) {}
  Handle handle;
};

constexpr ULONG kSymlinkRelative = 1;

// The flags of a Win32 open for `request`.
DWORD flags_of(const Request& request) {
  return FILE_FLAG_BACKUP_SEMANTICS | (request.reparse_point_itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
}

class SystemLookups final : public Lookups {
 public:
  Result<NodePtr> open_root(const std::wstring& root, const Request& request) override {
    Handle h(
        CreateFileW(root.c_str(), request.access, request.share, nullptr, OPEN_EXISTING, flags_of(request), nullptr));
    if (!h.valid()) return fail(last_os_error());
    return NodePtr(std::make_unique<SystemNode>(std::move(h)));
  }

  Result<NodePtr> open(const Node& at, std::wstring_view name, const Request& request) override {
    if (name.empty()) {
      // The same entry with other rights: a new open of what the handle
      // refers to, whatever its name leads to now.
      Handle h(ReOpenFile(handle_of(at), request.access, request.share, flags_of(request)));
      if (!h.valid()) return fail(last_os_error());
      return NodePtr(std::make_unique<SystemNode>(std::move(h)));
    }
    const ULONG shape = request.shape == Shape::Folder ? FILE_DIRECTORY_FILE
                        : request.shape == Shape::File ? FILE_NON_DIRECTORY_FILE
                                                       : 0;
    const ULONG options = shape | (request.reparse_point_itself ? FILE_OPEN_REPARSE_POINT : 0);
    NTSTATUS status = 0;
    Handle h = nt_open(handle_of(at), name, request.access, request.share, FILE_OPEN, options, nullptr, status);
    if (status == kFileIsADirectory) return fail(not_regular_file());
    // A file where a folder of the path was: the path leads nowhere.
    if (status == kNotADirectory) {
      return fail(os_error(request.shape == Shape::Folder ? ERROR_PATH_NOT_FOUND : ERROR_DIRECTORY));
    }
    if (status < 0) return fail(os_error(static_cast<int>(RtlNtStatusToDosError(status))));
    return NodePtr(std::make_unique<SystemNode>(std::move(h)));
  }

  Result<Kind> kind(const Node& node) override { return kind_of(handle_of(node)); }

  std::optional<FileId> id(const Node& node) override {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(handle_of(node), &data)) return std::nullopt;
    return identity_of(data.dwVolumeSerialNumber, data.nFileIndexHigh, data.nFileIndexLow);
  }

  Result<AccessRules> rules(const Node& node) override { return access_rules_of(handle_of(node)); }

  Result<LinkTarget> target(const Node& node) override {
    std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!DeviceIoControl(handle_of(node), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return fail(last_os_error());
    }
    ReparseHeader header{};
    if (got < sizeof header) return fail("the link's reparse data is too short");
    std::memcpy(&header, buffer.data(), sizeof header);
    std::size_t names_at = sizeof header;
    ULONG flags = 0;
    if (header.tag == IO_REPARSE_TAG_SYMLINK) {
      if (got < names_at + sizeof flags) return fail("the link's reparse data is too short");
      std::memcpy(&flags, buffer.data() + names_at, sizeof flags);
      names_at += sizeof flags;
    } else if (header.tag != IO_REPARSE_TAG_MOUNT_POINT) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "0x%08lx", static_cast<unsigned long>(header.tag));
      return fail(std::string("a link of a kind that is not followed (reparse tag ") + tag + ")");
    }
    const std::size_t from = names_at + header.substitute_offset;
    if (from + header.substitute_length > got || header.substitute_length % sizeof(wchar_t) != 0) {
      return fail("the link's reparse data is damaged");
    }
    std::wstring path(header.substitute_length / sizeof(wchar_t), L'\0');
    std::memcpy(path.data(), buffer.data() + from, header.substitute_length);
    return LinkTarget{std::move(path), (flags & kSymlinkRelative) != 0};
  }
};

// --- the decisions --------------------------------------------------------

// The entry `name` of the folder at `folder`, for messages.
std::filesystem::path entry_path(const std::filesystem::path& folder, std::wstring_view name) {
  std::wstring text = folder.native();
  if (!text.ends_with(L'\\')) text.push_back(L'\\');
  return std::filesystem::path(text.append(name));
}

// A path as walked, as messages show it: a root in the verbatim form (as a
// link's target gives it) in the ordinary one.
std::filesystem::path shown_form(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path(L"\\\\" + text.substr(8));
  if (text.starts_with(L"\\\\?\\") && is_drive(std::wstring_view(text).substr(4, 2))) {
    return std::filesystem::path(text.substr(4));
  }
  return path;
}

// Begins `way` anew at the root `root`.
Result<void> start_at(Lookups& lookups, Way& way, std::wstring root, const WalkRules& rules) {
  VI_ASSIGN(node,
            lookups.open_root(root, Request{rules.access, Shape::Folder, rules.links_of == nullptr, rules.share}));
  way.folders.clear();
  way.paths.clear();
  way.folders.push_back(std::move(node));
  way.paths.emplace_back(std::move(root));
  return {};
}

// Whether another account than `trusted` may make a change that `judged`
// counts; rules that cannot be read count as another account's.
bool open_to_another(const Result<AccessRules>& rules, Judged judged, const TrustedAccounts& trusted) {
  return !rules || rules_outsider(*rules, judged, trusted).has_value();
}

// Why the link `link` in the folder `at` may not lead the way; none when it
// may.
std::optional<Stop::Why> judge_link(Lookups& lookups, const Node& at, const Node& link,
                                    const TrustedAccounts& trusted) {
  const Result<AccessRules> own = lookups.rules(link);
  if (!own || !trusted.contains(own->owner)) return Stop::Why::LinkOfAnother;
  if (open_to_another(own, Judged::Link, trusted)) return Stop::Why::LinkAnotherMayChange;
  // Whoever may delete or rename the folder's entries may put another link
  // in its place. A folder whose rules cannot be read counts as open.
  auto folder = lookups.open(at, L"", Request{kRulesRights, Shape::Any, true});
  if (!folder || open_to_another(lookups.rules(**folder), Judged::WayFolder, trusted)) {
    return Stop::Why::LinkAnotherMayChange;
  }
  return std::nullopt;
}

// A name still to be walked; `literal`: "." and ".." are names there like any
// other (Start::verbatim).
struct Name {
  std::wstring text;
  bool literal = false;
};

void put_first(std::deque<Name>& todo, std::deque<std::wstring> names, bool literal) {
  for (auto it = names.rbegin(); it != names.rend(); ++it) todo.push_front(Name{std::move(*it), literal});
}

bool is_step(const Name& name, std::wstring_view dots) { return !name.literal && name.text == dots; }

bool plain_name(std::wstring_view name) {
  // A ":" would name a stream of the file rather than a file.
  return !name.empty() && name != L"." && name != L".." && name.find(L':') == std::wstring_view::npos;
}

// The words of `reach` for why the way to `shown` stopped.
Error reach_error(const Stop& stop, const std::filesystem::path& shown) {
  const std::filesystem::path at = shown_form(stop.at);
  switch (stop.why) {
    case Stop::Why::Failed:
      return stop.error;
    case Stop::Why::LinkOfAnother:
      return Error::with_payload(reached_through_text(shown, at), LinkOfAnother(at));
    case Stop::Why::LinkAnotherMayChange:
      return Error::with_payload(
          path_to_text(shown) + " is reached through " + path_to_text(at) + ", a link that another account may change",
          LinkOfAnother(at));
    case Stop::Why::ReparsePoint:  // not where links are followed
    case Stop::Why::FileOnTheWay:
    case Stop::Why::FileIsTheFolder:
      break;
  }
  return os_error(ERROR_DIRECTORY);
}

}  // namespace

Lookups& system_lookups() {
  static SystemLookups lookups;
  return lookups;
}

Result<Kind> kind_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return fail(last_os_error());
  return Kind{tag.FileAttributes, tag.ReparseTag};
}

HANDLE handle_of(const Node& node) { return static_cast<const SystemNode&>(node).handle.get(); }

Handle take_handle(NodePtr node) { return std::move(static_cast<SystemNode&>(*node).handle); }

NodePtr node_of(Handle handle) { return std::make_unique<SystemNode>(std::move(handle)); }

Result<Start> start_of(std::wstring_view path) {
  const PathParts<wchar_t> parts = split_path(path, PathStyle::Windows);
  Start start;
  start.names.assign(parts.names.begin(), parts.names.end());
  const std::vector<std::wstring>& p = parts.prefix_parts;
  const auto take_share = [&](std::wstring head) -> Result<void> {
    if (start.names.size() < 2) return fail(os_error(ERROR_BAD_PATHNAME));
    start.root = head + start.names[0] + L"\\" + start.names[1] + L"\\";
    start.names.erase(start.names.begin(), start.names.begin() + 2);
    return {};
  };
  switch (parts.prefix) {
    case PathPrefix::Disk:
      if (!parts.has_root) return fail(os_error(ERROR_BAD_PATHNAME));
      start.root = p.at(0) + L":\\";
      break;
    case PathPrefix::VerbatimDisk:
      start.root = L"\\\\?\\" + p.at(0) + L":\\";
      break;
    case PathPrefix::Unc:
      start.root = L"\\\\" + p.at(0) + L"\\" + p.at(1) + L"\\";
      break;
    case PathPrefix::VerbatimUnc:
      start.root = L"\\\\?\\UNC\\" + p.at(0) + L"\\" + p.at(1) + L"\\";
      break;
    case PathPrefix::Device:
    case PathPrefix::Verbatim: {
      const std::wstring head = parts.prefix == PathPrefix::Device ? L"\\\\.\\" : L"\\\\?\\";
      const std::wstring& name = p.at(0);
      if (is_drive(name)) {
        // \\.\C:\x is C:\x: the same folder, not a device of its own.
        start.root = head + std::wstring(1, static_cast<wchar_t>(std::towupper(name[0]))) + L":\\";
      } else if (same_text(name, L"UNC")) {
        VI_TRY(take_share(head + L"UNC\\"));
      } else if (same_text(name, L"GLOBALROOT")) {
        // \\?\GLOBALROOT\Device\{volume}\: the volume's root.
        VI_TRY(take_share(head + name + L"\\"));
      } else {
        start.root = head + name + L"\\";
      }
      break;
    }
    default:
      return fail(os_error(ERROR_BAD_PATHNAME));
  }
  start.drive_or_share = parts.prefix != PathPrefix::Device && parts.prefix != PathPrefix::Verbatim;
  start.verbatim = parts.prefix == PathPrefix::VerbatimDisk || parts.prefix == PathPrefix::VerbatimUnc ||
                   parts.prefix == PathPrefix::Verbatim;
  return start;
}

Result<Start> start_of_target(std::wstring_view nt_path) {
  if (nt_path.starts_with(L"\\??\\")) return start_of(L"\\\\?\\" + std::wstring(nt_path.substr(4)));
  // Another NT path (\Device\HarddiskVolume2\x): below the object root.
  if (nt_path.starts_with(L"\\")) return start_of(L"\\\\?\\GLOBALROOT" + std::wstring(nt_path));
  return fail(os_error(ERROR_BAD_PATHNAME));
}

Result<NodePtr> open_plain(Lookups& lookups, const Node& at, std::wstring_view name, const Request& request) {
  VI_ASSIGN(entry, lookups.open(at, name, Request{request.access, request.shape, true}));
  VI_ASSIGN(kind, lookups.kind(*entry));
  if (!kind.reparse()) return entry;
  if (kind.link()) return fail(not_below_folder(kLinkInPath));
  const std::optional<FileId> before = lookups.id(*entry);
  VI_ASSIGN(through, lookups.open(at, name, Request{request.access, request.shape, false}));
  if (!before || lookups.id(*through) != before) return fail(not_below_folder(kLinkInPath));
  return through;
}

Result<NodePtr> open_below(Lookups& lookups, const Node& at, std::wstring_view rel) {
  const Node* dir = &at;
  NodePtr below;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rel.find_first_of(L"\\/", start);
    const std::wstring_view name = rel.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start);
    if (!plain_name(name)) return fail(not_below_folder(kNotAPlainName));
    if (end == std::wstring_view::npos) return open_plain(lookups, *dir, name, Request{kReadRights, Shape::File});
    VI_ASSIGN(folder, open_plain(lookups, *dir, name, Request{kPassRights, Shape::Folder}));
    below = std::move(folder);
    dir = below.get();
    start = end + 1;
  }
}

Expected<Way, Stop> walk(Lookups& lookups, Start start, const WalkRules& rules) {
  const auto failed = [](std::filesystem::path at, Error error) {
    return std::unexpected(Stop{Stop::Why::Failed, std::move(at), std::move(error)});
  };
  const auto stopped = [](Stop::Why why, std::filesystem::path at) {
    return std::unexpected(Stop{why, std::move(at), Error()});
  };
  Way way;
  if (auto begun = start_at(lookups, way, start.root, rules); !begun) return failed(start.root, begun.error());
  std::deque<Name> todo;
  put_first(todo, std::move(start.names), start.verbatim);
  int links = 0;
  while (!todo.empty()) {
    const Name next = std::move(todo.front());
    todo.pop_front();
    const std::wstring& name = next.text;
    if (is_step(next, L".")) continue;
    if (is_step(next, L"..")) {
      if (way.folders.size() > 1) {
        way.folders.pop_back();
        way.paths.pop_back();
      }
      continue;
    }
    const Node& at = *way.folders.back();
    std::filesystem::path here = entry_path(way.paths.back(), name);
    auto entry = lookups.open(at, name, Request{rules.access, Shape::Any, true, rules.share});
    if (!entry) {
      const auto code = entry.error().os_code();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return failed(here, entry.error());
      way.missing.push_back(name);
      for (Name& rest : todo) {
        if (is_step(rest, L"..")) return failed(here, entry.error());
        if (!is_step(rest, L".")) way.missing.push_back(std::move(rest.text));
      }
      return way;
    }
    auto kind = lookups.kind(**entry);
    if (!kind) return failed(here, kind.error());
    if (kind->reparse() && rules.links_of == nullptr) return stopped(Stop::Why::ReparsePoint, here);
    if (kind->link()) {
      // Who may change it decides whether it leads the way; read from the
      // link itself, opened again for that right alone, and from its folder.
      auto link = lookups.open(**entry, L"", Request{kLinkRights, Shape::Any, true});
      if (!link) return failed(here, link.error());
      if (auto refused = judge_link(lookups, at, **link, *rules.links_of)) return stopped(*refused, here);
      if (++links > kMaxLinks) return failed(here, os_error(ERROR_CANT_RESOLVE_FILENAME));
      auto target = lookups.target(**link);
      if (!target) return failed(here, target.error());
      if (target->relative) {
        if (target->path.starts_with(L"\\")) {
          way.folders.resize(1);
          way.paths.resize(1);
        }
        const PathParts<wchar_t> parts = split_path(target->path, PathStyle::Windows);
        put_first(todo, std::deque<std::wstring>(parts.names.begin(), parts.names.end()), false);
      } else {
        auto from = start_of_target(target->path);
        if (!from) return failed(here, from.error());
        if (auto begun = start_at(lookups, way, from->root, rules); !begun) return failed(from->root, begun.error());
        put_first(todo, std::move(from->names), from->verbatim);
      }
      continue;
    }
    if (kind->reparse()) {
      // Another kind of reparse point (a folder kept in the cloud): taken as
      // the folder it stands for, which must be the same folder.
      const std::optional<FileId> before = lookups.id(**entry);
      auto through = lookups.open(at, name, Request{rules.access, Shape::Any, false, rules.share});
      if (!through) return failed(here, through.error());
      if (!before || lookups.id(**through) != before) return failed(here, not_below_folder(kLinkInPath));
      entry = std::move(through);
    }
    if (!kind->folder()) {
      const bool last = std::all_of(todo.begin(), todo.end(), [](const Name& n) { return is_step(n, L"."); });
      return stopped(last ? Stop::Why::FileIsTheFolder : Stop::Why::FileOnTheWay, here);
    }
    way.folders.push_back(std::move(*entry));
    way.paths.push_back(std::move(here));
  }
  return way;
}

Result<Reached> reach(Lookups& lookups, const std::filesystem::path& path, const std::filesystem::path& shown,
                      const TrustedAccounts& trusted) {
  VI_ASSIGN(start, start_of(path.native()));
  auto way = walk(lookups, std::move(start), WalkRules{kPassRights, kShareAll, &trusted});
  if (!way) return fail(reach_error(way.error(), shown));
  if (!way->missing.empty()) return fail(os_error(ERROR_FILE_NOT_FOUND));
  Reached out;
  for (const NodePtr& node : way->folders) {
    if (auto id = lookups.id(*node)) out.way.push_back(*id);
  }
  out.id = lookups.id(*way->folders.back());
  VI_ASSIGN(folder, lookups.open(*way->folders.back(), L"", Request{kListRights, Shape::Folder, true}));
  out.folder = std::move(folder);
  return out;
}

}  // namespace vi::platform::way
