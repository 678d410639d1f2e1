// The way to a folder and below it on Windows, one name at a time relative to
// the folder opened before (Windows only), for the platform's own code that
// must not be led elsewhere by a reparse point that someone else made: the
// agent on the way to a watched folder, and from the hold of that folder to
// each file below it and each folder it lists; the install and the agent on
// the way to a folder that they hold (platform/held_folder.h), which passes
// no reparse point at all.
//
// The decisions (what each entry is, whose link is followed, which rights each
// open asks for) are made here on what a small set of lookups answers, so
// that tests decide them on a table: the system's own lookups are one set of
// them. Each open asks only for the rights it needs, since every right asked
// for is checked against the entry's access rules: a folder that is only
// passed through (the root of the next relative open) is opened to read its
// attributes, a link and the folder that holds it also to read their owner
// and rules, the folder to be listed to list it, a file to read it, a folder
// held to list it and read its owner and rules.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_id.h"
#include "platform/trust.h"
#include "platform/windows/handle.h"
#include "platform/windows/win.h"

namespace vi::platform::way {

// The rights of each kind of open.
inline constexpr ACCESS_MASK kPassRights = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
inline constexpr ACCESS_MASK kRulesRights = kPassRights | READ_CONTROL;
inline constexpr ACCESS_MASK kLinkRights = kRulesRights;
inline constexpr ACCESS_MASK kListRights = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
inline constexpr ACCESS_MASK kReadRights = GENERIC_READ | SYNCHRONIZE;
// A folder held (platform/held_folder.h): to list it and read its owner and
// rules.
inline constexpr ACCESS_MASK kHoldRights = FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// The sharing of an open: every kind, or, for an entry held, reading and
// writing but not deletion, so that it cannot be renamed, removed or
// replaced while it is open.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
inline constexpr DWORD kShareHeld = FILE_SHARE_READ | FILE_SHARE_WRITE;

// What an open must find.
enum class Shape : std::uint8_t { Any, Folder, File };

struct Request {
  ACCESS_MASK access = kPassRights;
  Shape shape = Shape::Any;
  // The entry itself when it is a reparse point (FILE_OPEN_REPARSE_POINT),
  // rather than what the reparse point leads to.
  bool reparse_point_itself = true;
  DWORD share = kShareAll;

  friend bool operator==(const Request&, const Request&) = default;
};

// What an open entry is.
struct Kind {
  DWORD attributes = 0;
  DWORD tag = 0;  // the reparse tag, when `attributes` holds FILE_ATTRIBUTE_REPARSE_POINT

  bool reparse() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  // A symbolic link, junction or mount point.
  bool link() const { return reparse() && IsReparseTagNameSurrogate(tag); }
  bool folder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// What the entry open as `h` is. Errors: the system's.
Result<Kind> kind_of(HANDLE h);

// Where a link leads, as its reparse data says: an NT path (\??\C:\x,
// \??\UNC\server\share\x, \??\Volume{...}\), or with `relative` a path from
// the folder that holds the link (a "\" first: from that folder's root).
struct LinkTarget {
  std::wstring path;
  bool relative = false;
};

// The reparse data of a symbolic link and of a junction or mount point (the
// system's header for it is part of the driver kit): the tag, the data's
// length, then the offsets and lengths of the two names within the path
// buffer, which follows (after a word of flags for a symbolic link).
struct ReparseHeader {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};

// An entry opened by a set of lookups; what it holds is theirs.
class Node {
 public:
  virtual ~Node() = default;
};
using NodePtr = std::unique_ptr<Node>;

// The lookups of one step. Errors: the system's, without context.
class Lookups {
 public:
  virtual ~Lookups() = default;
  // The root folder `root` ("C:\", "\\server\share\", "\\?\Volume{...}\"),
  // whatever `request.shape` says.
  virtual Result<NodePtr> open_root(const std::wstring& root, const Request& request) = 0;
  // The entry `name` of the folder `at`, taken exactly as written; an empty
  // name opens `at` itself again.
  virtual Result<NodePtr> open(const Node& at, std::wstring_view name, const Request& request) = 0;
  virtual Result<Kind> kind(const Node& node) = 0;
  // None where the file system gives none.
  virtual std::optional<FileId> id(const Node& node) = 0;
  // Its owner and access rules. Asked only of a node opened with
  // kRulesRights (kLinkRights).
  virtual Result<AccessRules> rules(const Node& node) = 0;
  // Asked only of a link opened with kLinkRights.
  virtual Result<LinkTarget> target(const Node& node) = 0;
};

// The system's lookups (NtCreateFile relative to the folder before, the
// handle's attributes, owner and reparse data).
Lookups& system_lookups();
// The handle of a node that the system's lookups opened.
HANDLE handle_of(const Node& node);
// The node's handle, taken from it.
Handle take_handle(NodePtr node);
// A node of the system's lookups for a handle opened otherwise.
NodePtr node_of(Handle handle);

// Where a path begins (the root that the system opens by its name) and the
// names after it, ".." and "." among them as written.
struct Start {
  std::wstring root;
  std::deque<std::wstring> names;
  // The root is a drive or a share, in the ordinary or the verbatim form
  // (C:\, \\server\share\, \\?\C:\, \\?\UNC\server\share\), not a device or
  // a volume.
  bool drive_or_share = false;
  // The verbatim form (\\?\): the system sends its names to the file system
  // as they are, so "." and ".." in it are names like any other, not steps.
  bool verbatim = false;
};

// The start of the absolute `path` (a drive, a share, either in the \\?\ or
// the \\.\ form, a volume); ERROR_BAD_PATHNAME for a path without a root.
// Pure.
Result<Start> start_of(std::wstring_view path);

// The start of a link's target: an NT path read in its \\?\ form.
Result<Start> start_of_target(std::wstring_view nt_path);

// How a walk opens the folders of its way and which reparse points it
// passes.
struct WalkRules {
  ACCESS_MASK access = kPassRights;  // each folder's open, the root's too
  DWORD share = kShareAll;
  // The accounts whose links lead the way, judged as `reach` says; none:
  // every reparse point on the way ends it, and the root is opened as itself
  // (never as where a reparse point there leads).
  const TrustedAccounts* links_of = nullptr;
};

// The way to a folder that is to be held: each folder held as it is opened,
// no reparse point passed.
inline constexpr WalkRules kHoldWay{kHoldRights, kShareHeld, nullptr};

// The way a walk took.
struct Way {
  // The root first, then each folder down to the folder walked to, or down
  // to the deepest of them that exists; each open as the rules say.
  std::vector<NodePtr> folders;
  // Their paths as walked: the root as opened, then the names.
  std::vector<std::filesystem::path> paths;
  // The names below the last folder still to be made, outermost first;
  // empty when the folder exists.
  std::vector<std::wstring> missing;
};

// Why and where a walk ended short of its folder.
struct Stop {
  enum class Why : std::uint8_t {
    Failed,                // `error` says why
    LinkOfAnother,         // a link that another account owns (or whose owner cannot be read)
    LinkAnotherMayChange,  // a link that another account may change otherwise
    ReparsePoint,          // a reparse point, where the rules pass none
    FileOnTheWay,          // something other than a folder on the way
    FileIsTheFolder,       // something other than a folder where the folder is
  };
  Why why = Why::Failed;
  std::filesystem::path at;  // the entry, its path as walked
  Error error;               // Failed: the system's, without context
};

// Walks from `start` down by `lookups` and `rules`, one name at a time
// relative to the folder before: "." and ".." are taken as the way stands
// when they are met (".." never leaves the root), except in a verbatim start
// and in a link's target that is an NT path, where the lookups are asked for
// them as names (as the system asks the file system); at most 63 links; a name
// that is not there ends the way (Way::missing; a ".." below it fails as the
// name did). Where the rules follow links, a kind of reparse point that is no
// link (a folder kept in the cloud) is taken as the folder it stands for,
// which must be the same folder (else NotBelowFolder).
Expected<Way, Stop> walk(Lookups& lookups, Start start, const WalkRules& rules);

struct Reached {
  NodePtr folder;  // opened with kListRights
  std::optional<FileId> id;
  std::vector<FileId> way;  // the root first, the folder last
};

// Reaches the absolute `path` (made normal) from its root by `lookups`,
// following a link only when no other account than `trusted` may change
// it. On NTFS whoever may write a link may point it elsewhere, whatever its
// owner: a link is followed only when a trusted account owns it, its own
// rules let no other account make a change that Judged::Link counts, and the
// folder that holds it, judged as Judged::WayFolder, lets no other account
// replace it (rules that cannot be read count as another account's). Errors:
// a link that another account owns "{shown} is reached through {link}, a
// link that another account owns", one that another account may change
// otherwise "... a link that another account may change" (both
// LinkOfAnother); the system's otherwise (a file on the way ERROR_DIRECTORY,
// a name not there ERROR_FILE_NOT_FOUND).
Result<Reached> reach(Lookups& lookups, const std::filesystem::path& path, const std::filesystem::path& shown,
                      const TrustedAccounts& trusted);

// Opens the entry `name` of `at` as a plain entry for `request`: a link,
// junction or mount point is refused (NotBelowFolder); another kind of
// reparse point (a file kept in the cloud, say), which the walk takes for an
// ordinary entry, is opened through its reparse point and must be the same
// file.
Result<NodePtr> open_plain(Lookups& lookups, const Node& at, std::wstring_view name, const Request& request);

// The regular file `rel` below the folder `at` (names split at "\" and "/",
// each a plain name), each folder on the way opened with kPassRights, the
// file with kReadRights. Errors: as InputFile::open_below's.
Result<NodePtr> open_below(Lookups& lookups, const Node& at, std::wstring_view rel);

}  // namespace vi::platform::way
