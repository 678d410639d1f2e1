// A folder that a command run as root (Administrator) is about to hand to
// another account, reached and held so that what was checked is what is
// changed. Its path is hostile input: the people who own folders on the way
// may swap a name for a link at any moment. So the path is walked once,
// component by component, without following a link that another account
// made (on Windows without following any reparse point), and the folder is
// held open from then on: its entries are listed, made and written through
// that hold, never by the folder's name again.
//
// On Linux the hold is a descriptor of the folder; what must go by a path
// goes by the path of that descriptor (/proc/self/fd/N), which names the
// held folder whatever happens to its name. On Windows every folder from
// the drive's root down is held open without FILE_SHARE_DELETE, so none of
// them can be renamed, removed or replaced while held, and the path names
// the held folder for as long as the hold lasts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/dir_listing.h"

namespace vi::platform {

// An entry of a held folder as it is now, links not followed.
struct HeldEntry {
  std::filesystem::path name;
  EntryKind kind = EntryKind::Other;  // Link also for every Windows reparse point
  std::uint64_t links = 1;            // the names a file has (hard links)
  // Owned by another account than the system (root; SYSTEM and the
  // Administrators), the service's account and the account of this process.
  bool foreign_owner = false;
};

class HeldFolder {
 public:
  HeldFolder(HeldFolder&&) noexcept;
  HeldFolder& operator=(HeldFolder&&) noexcept;
  ~HeldFolder();

  // The path it was reached by, for messages.
  const std::filesystem::path& path() const { return path_; }
  // Shows the folder as `path` from now on (as the command line gave it).
  void show_as(std::filesystem::path path) { path_ = std::move(path); }
  // A path that names the held folder, for the calls that take a path: on
  // Linux the descriptor's own path, on Windows path().
  std::filesystem::path inside() const;
  // Whether another account owns the folder itself (as HeldEntry).
  bool foreign_owner() const;

  // The entries, "." and ".." left out, in byte order of their names.
  // Errors: the system's, without context.
  Result<std::vector<HeldEntry>> entries() const;

  // The subfolder `name`, held as this one is. A link, a reparse point or
  // anything but a folder there is an error ("not a folder", or the
  // system's), as is nothing there.
  Result<HeldFolder> open_folder(const std::filesystem::path& name) const;

  // Makes the subfolder `name` (one already there is no error) and holds it
  // as open_folder does. A folder made in a folder that another account than
  // root owns becomes that account's, as platform/fs.h create_directories
  // does. Errors: the system's, without context.
  Result<HeldFolder> make_folder(const std::filesystem::path& name) const;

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
  // The folder that the folder lies in (or will) when another account owns
  // it (as HeldEntry::foreign_owner): that account could move the service's
  // folder away and put its own in its place. Empty otherwise (always on
  // Windows, whose folders are held while the install runs).
  std::filesystem::path other_accounts_parent;
};

// Walks `folder` (absolute) from its root without following any link that
// another account than root owns and without stepping from a folder that a
// non-root account owns into one that another account owns (on Windows
// without passing any reparse point), and holds what it reached. `account`
// is the service's account (HeldEntry::foreign_owner; an account unknown
// here counts for no owner). Errors: a refused way carries
// FolderWayRefused; something other than a folder on the way is the
// system's "Not a directory" (for the folder itself "File exists"); other
// failures the system's, with the path that failed.
Result<WalkedFolder> walk_to_folder(const std::filesystem::path& folder, std::string_view account);

// As platform/fs.h read_file and write_atomic, for the file `name` in the
// held folder. Errors: those of read_file and write_atomic.
Result<std::string> read_file_in(const HeldFolder& folder, const std::filesystem::path& name);
Result<void> write_atomic_in(const HeldFolder& folder, const std::filesystem::path& name, std::string_view bytes);

}  // namespace vi::platform
