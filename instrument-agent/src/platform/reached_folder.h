// A watched folder, reached from the root name by name (following only links
// that a trusted account owns) and held open: it is listed and its files are
// opened through the hold, never by its name again. Errors are the system's,
// without context; callers add the path.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_id.h"
#include "platform/trust.h"

namespace vi::platform {

// The refusal to reach a folder whose way passes a link that another account
// owns: that account could lead the agent anywhere the agent may read.
struct LinkOfAnother : ErrorPayload {
  std::filesystem::path link;  // the link, as the way had reached it
  explicit LinkOfAnother(std::filesystem::path l) : link(std::move(l)) {}
};

// The link of such a refusal; none for every other error.
inline const LinkOfAnother* link_of_another(const Error& error) { return error.find<LinkOfAnother>(); }

class ReachedFolder {
 public:
  struct Impl;

  ReachedFolder(std::filesystem::path path, std::unique_ptr<Impl> impl, std::optional<FileId> id,
                std::vector<FileId> way);
  ReachedFolder(ReachedFolder&&) noexcept;
  ReachedFolder& operator=(ReachedFolder&&) noexcept;
  ReachedFolder(const ReachedFolder&) = delete;
  ReachedFolder& operator=(const ReachedFolder&) = delete;
  ~ReachedFolder();

  // The path it was reached by, as given.
  const std::filesystem::path& path() const { return path_; }
  // The identity of the folder held; none where the file system gives none.
  const std::optional<FileId>& id() const { return id_; }
  // The identities of the folders of its real way, the root first and the
  // folder itself last: what it lies in, wherever links led (a folder whose
  // file system gives no identity is left out).
  const std::vector<FileId>& way() const { return way_; }

  const Impl& impl() const { return *impl_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<Impl> impl_;
  std::optional<FileId> id_;
  std::vector<FileId> way_;
};

// Reaches `folder` from its root, following only links that an account of
// `trusted` owns, and holds it for listing (platform::DirListing) and for
// opening what lies below it (InputFile::open_below). Errors: the system's
// (is_not_found when a name on the way is not there; a file on the way is
// "Not a directory"); a link that another account owns is "{folder} is
// reached through {link}, a link that another account owns" with the payload
// LinkOfAnother (on Windows, where whoever may write a link may point it
// elsewhere, one whose own rules or folder let another account change it
// "... a link that another account may change", with the same payload).
Result<ReachedFolder> reach_folder(const std::filesystem::path& folder, const TrustedAccounts& trusted);

// The text of that refusal.
std::string reached_through_text(const std::filesystem::path& folder, const std::filesystem::path& link);

}  // namespace vi::platform
