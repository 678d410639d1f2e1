// The way to a folder from the root, one name at a time (Linux only), for the
// platform's own code that must not be led elsewhere by a link that someone
// else put on it: `service install` on the way to a data folder, the agent on
// the way to a watched folder. Each name is opened without following a link
// (O_PATH | O_NOFOLLOW); a link is read and its target's names walked in its
// place only when the rules let its owner lead the way, so what is reached is
// where the folders that were checked lead, whatever happens to the names.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/posix/fd.h"

namespace vi::platform {

// One folder of the way, opened with O_PATH, and its status as fstat read it.
struct WayStep {
  Fd fd;
  struct stat st {};
};

struct FolderWay {
  // The root first, then each folder down to the folder asked for, or down
  // to the deepest of them that exists.
  std::vector<WayStep> steps;
  // The names of steps[1..]: the real path of the last step.
  std::vector<std::string> names;
  // The names below the last step still to be made, outermost first; empty
  // when the folder exists.
  std::vector<std::filesystem::path> missing;

  // A folder that the walk passed and then left (by ".." or by a link to
  // an absolute path): the system looks names up in it too when it
  // resolves the path, so whoever controls it controls the way.
  struct Left {
    WayStep step;
    std::vector<std::string> names;  // its real path, as `names` above
    struct stat above {};            // the folder it lies in
  };
  // Each folder left, once, in the order left.
  std::vector<Left> left;

  // A link that the walk followed: its name is looked up in the folder it
  // lies in as a folder's would be.
  struct Link {
    std::vector<std::string> names;  // its path, as `names` above
    struct stat above {};            // the folder it lies in
  };
  // Each link followed, in the order followed.
  std::vector<Link> links;
};

// As many links as Linux follows in one path.
inline constexpr int kMaxLinks = 40;

// Whose links lead the way.
struct WayRules {
  // The owners of the links that are followed; a link of any other owner
  // ends the way (WayStop::Why::ForeignLink).
  std::vector<uid_t> link_owners;
  // Also refuses a step from a folder that an account other than root owns
  // into a folder that another account owns (WayStop::Why::UnsafeStep).
  bool same_owner_steps = false;
};

// Where and why a walk stopped short of the folder, for the caller to word.
struct WayStop : ErrorPayload {
  enum class Why {
    ForeignLink,  // `at` is a link whose owner may not lead the way
    UnsafeStep,   // from `from` into `at`, which the rules refuse
    FileOnWay,    // `at`, on the way, is not a folder
    FileInPlace,  // `at`, the folder itself, is not a folder
  };
  Why why;
  std::filesystem::path at;
  std::filesystem::path from;
  WayStop(Why w, std::filesystem::path a, std::filesystem::path f = {})
      : why(w), at(std::move(a)), from(std::move(f)) {}
};

// Walks from the root to `folder` (a relative one from the current folder)
// by `rules`: "." and ".." are taken as the way stands when they are met
// (".." leaves the folder last reached, never the root); at most kMaxLinks
// links. Errors: a stop carries WayStop; a ".." below a missing name and
// every other failure are the system's, in the context "open {path}".
Result<FolderWay> walk_folder_way(const std::filesystem::path& folder, const WayRules& rules);

// The real path of a way's folder, from its names.
std::filesystem::path way_path(const std::vector<std::string>& names);

}  // namespace vi::platform
