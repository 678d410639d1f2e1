// A folder that a command run as root (Administrator) is about to hand to
// another account, reached and held so that what was checked is what is
// changed. Its path is hostile input: the people who own folders on the way
// may swap a name for a link at any moment. So the path is walked once,
// component by component, without following a link that another account
// made (on Windows without following any reparse point), and the folder is
// held open from then on: its entries are listed, made and written through
// that hold, never by the folder's name again.
//
// On Linux the hold is a descriptor of the folder, and everything in it is
// reached relative to it (openat, mkdirat, renameat) without following a
// link. On Windows every folder from the drive's root down is held open
// without FILE_SHARE_DELETE, so none of them can be renamed, removed or
// replaced while held, and what is in the folder is made, opened and
// replaced relative to its handle, never by a path; only the system's tool
// that sets the permissions takes the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/dir_listing.h"
#include "platform/trust.h"

namespace vi::platform {

// An entry of a held folder as it is now, links not followed.
struct HeldEntry {
  std::filesystem::path name;
  EntryKind kind = EntryKind::Other;  // Link also for every Windows reparse point
  std::uint64_t links = 1;            // the names a file has (hard links)
  // Who besides the held folder's trusted accounts may change it
  // (platform/trust.h): a file judged as Judged::File, a folder as
  // Judged::OwnFolder, by the rules of the entry itself, reached through the
  // hold without following it; none for a link or anything else.
  std::optional<Outsider> outsider;
};

class HeldFolder {
 public:
  HeldFolder(HeldFolder&&) noexcept;
  HeldFolder& operator=(HeldFolder&&) noexcept;
  ~HeldFolder();

  // The path it was reached by, or the one show_as gave. Messages name the
  // folder by it, still_named walks it again, and a tool that takes a path
  // (the install's icacls) is given it after still_named; the folder's own
  // calls act on the held folder, never on this path.
  const std::filesystem::path& path() const { return path_; }
  // Shows the folder as `path` in messages from now on (as the command line
  // gave it); what the folder's calls act on stays the held folder.
  void show_as(std::filesystem::path path) { path_ = std::move(path); }
  // Whether another account than the trusted ones (the system: root; SYSTEM
  // and the Administrators), the service's account and the account of this
  // process) owns the folder itself.
  bool foreign_owner() const;
  // Who besides the trusted accounts may make a change to the folder itself
  // that `judged` counts, by its rules now (rules that cannot be read count
  // as another account's on Windows).
  std::optional<Outsider> outsider(Judged judged) const;
  // The account that owns the folder, as TrustedAccounts spells it (Linux
  // its user id; Windows its security identifier, empty when it cannot be
  // read).
  std::string owner() const;

  // The entries, "." and ".." left out, in byte order of their names.
  // Errors: the system's, without context.
  Result<std::vector<HeldEntry>> entries() const;

  // The subfolder `name`, held as this one is. A link, a reparse point or
  // anything but a folder there is an error ("not a folder", or the
  // system's), as is nothing there.
  Result<HeldFolder> open_folder(const std::filesystem::path& name) const;

  // Who a folder that make_folder makes is for.
  enum class Use {
    Way,  // on the way to the service's folder: Linux mode 0755; Windows the
          // rules of Own, the service's account reading only
    Own,  // the service's own: Linux mode 0700 (the account gets it when the
          // data folder is handed over); Windows a protected rule list for
          // SYSTEM, the Administrators and the service's account (modify),
          // handed down to all below
  };
  // Makes the subfolder `name` with its final access rules, given when it is
  // made (one already there is no error, and keeps its own), and holds it as
  // open_folder does. A folder made in a folder that another account than
  // root owns becomes that account's, as platform/fs.h create_directories
  // does. Errors: the system's, without context; a link or a file in its
  // place is "File exists" (ERROR_ALREADY_EXISTS).
  Result<HeldFolder> make_folder(const std::filesystem::path& name, Use use) const;

  // True when path(), walked again as walk_to_folder walks it, still leads
  // to the held folder (compared by identity).
  Result<bool> still_named() const;

  struct Impl;
  Impl& impl() const { return *impl_; }
  HeldFolder(std::filesystem::path path, std::unique_ptr<Impl> impl);

 private:
  std::filesystem::path path_;
  std::unique_ptr<Impl> impl_;
};

// Why a walk refused the way to a folder. Carried by the walk's error.
struct FolderWayRefused : ErrorPayload {
  enum class Why {
    ForeignLink,   // a symbolic link that another account than root owns
    UnsafeStep,    // from a folder that a non-root account owns into one of another owner
    ReparsePoint,  // a reparse point (link, junction, mount point) on Windows
  };
  Why why;
  std::filesystem::path at;    // the link, or the folder stepped into
  std::filesystem::path from;  // UnsafeStep: the folder stepped from
  FolderWayRefused(Why w, std::filesystem::path a, std::filesystem::path f = {})
      : why(w), at(std::move(a)), from(std::move(f)) {}
};

// Where a folder lies, as far as handing it to an account goes.
enum class FolderPlace {
  Own,         // nothing against it
  Root,        // the root of a drive, share or file system
  TopLevel,    // directly below such a root
  SystemTree,  // the system's own folders (Linux /usr, /etc, ...; Windows, Program Files)
  Profiles,    // the folder of the users' profiles (Windows C:\Users)
  ProfileTop,  // a user's profile folder itself
};

// What a walk learned of one folder on the way to a folder.
struct WayFolder {
  std::filesystem::path path;
  // Who besides the trusted accounts (platform/trust.h) can rename or delete
  // the folder's entries or the folder itself, change its rules or owns it.
  std::optional<Outsider> outsider;
  // Linux: every account may make entries in it, and only their makers may
  // rename them (world-writable with the sticky bit: /tmp, /var/tmp).
  bool shared = false;
};

// A folder on the way that lets another account take the folder's place.
struct OpenWay {
  std::filesystem::path folder;  // the folder on the way, or the folder itself
  bool itself = false;           // `folder` is the folder walked to
  // Who can rename `folder`'s entries; none when `folder` lies directly in
  // `shared`, where anyone may make it first once it is gone (/tmp is
  // emptied at a restart).
  std::optional<Outsider> outsider;
  std::filesystem::path shared;
  // Linux: `folder` is a link that the way follows, lying directly in
  // `shared`.
  bool link = false;
};

// The rule of the way, on what a walk learned: every folder on the way to a
// folder, the folder itself included when it exists, must be one that no
// other account controls (`outsider`), and none of them, nor a folder still
// to be made, may lie directly in a shared folder. `chain` holds the folders
// from the root down, `missing` the names below its last folder still to be
// made; `ends_the_way` says that `chain` leads to the folder itself (or to
// the deepest folder above it that exists), not to a folder on the way that
// a link passes. Returns the first folder that breaks it, from the root down.
std::optional<OpenWay> open_way(const std::vector<WayFolder>& chain, const std::vector<std::filesystem::path>& missing,
                                bool ends_the_way);

struct WalkedFolder {
  // The folder itself when it exists, else the deepest folder above it
  // that exists.
  HeldFolder held;
  // The names below `held` still to be made, outermost first; empty when
  // the folder exists.
  std::vector<std::filesystem::path> missing;
  // The real path of `held` (links resolved), for messages.
  std::filesystem::path real;
  // Where `held` lies, when it is the folder itself; Own otherwise (a
  // folder that is still to be made is not refused for where it lies).
  FolderPlace place = FolderPlace::Own;
  // SystemTree: the top of that tree (/usr, C:\Windows).
  std::filesystem::path system_top;
  // The first folder on the way that lets another account put a folder of
  // its own in the folder's place (see open_way); none when no folder does.
  std::optional<OpenWay> open_way;
};

// Walks `folder` (absolute) from its root without following any link that
// another account than root owns and without stepping from a folder that a
// non-root account owns into one that another account owns (on Windows
// without passing any reparse point), holds what it reached, and finds the
// first folder on the way that another account controls (open_way; on
// Linux also in the folders that hold the links it followed, and in the
// ways to their targets, and a link it followed that lies directly in a
// shared folder: OpenWay::link). `account` is the service's account, trusted
// besides root and this process's (HeldEntry::outsider, open_way; an
// account unknown here counts for no owner). Errors: a refused way carries
// FolderWayRefused; something other than a folder on the way is the
// system's "Not a directory" (for the folder itself "File exists"); other
// failures the system's, with the path that failed.
Result<WalkedFolder> walk_to_folder(const std::filesystem::path& folder, std::string_view account);

// walk_to_folder for a folder of this process's own (the agent's data
// folder), judged with `trusted` (platform/trust.h: the way, the held folder
// and its entries): the links of root and of `trusted` are followed, and a
// folder that lies directly in a folder where every account may make
// folders (/tmp) is no open way, since only its maker may rename it. What
// HeldFolder::make_folder makes in it as Use::Own is this process's
// account's alone (Linux mode 0700; Windows a protected rule list for
// SYSTEM, the Administrators and this account). Errors: as walk_to_folder.
Result<WalkedFolder> walk_to_own_folder(const std::filesystem::path& folder, const TrustedAccounts& trusted);

// As platform/fs.h read_file and write_atomic, for the file `name` in the
// held folder, reached through the hold, never by a path: a link (any
// reparse point on Windows) under that name is not followed but refused
// (read: "not a regular file", kNotRegularFile), and the replacement is
// made beside it and renamed over it inside the held folder. A temporary
// sibling that is there already (one a killed writer left) is removed
// first, without following it (a link is removed itself, not its target),
// and the new one is made with an exclusive create (O_CREAT|O_EXCL|O_NOFOLLOW,
// mode 0600): one that reappears in between fails the write; a planted one
// is never adopted (never opened, never written through). Errors: those of
// read_file and write_atomic (is_not_found for a missing file).
Result<std::string> read_file_in(const HeldFolder& folder, const std::filesystem::path& name);
Result<void> write_atomic_in(const HeldFolder& folder, const std::filesystem::path& name, std::string_view bytes);

}  // namespace vi::platform
