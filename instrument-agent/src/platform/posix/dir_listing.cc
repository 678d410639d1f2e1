#include "platform/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/listing.h"
#include "platform/posix/reached.h"
#include "platform/posix/stat_id.h"

namespace vi::platform {

struct DirListing::Impl {
  DIR* dir = nullptr;
  ~Impl() {
    if (dir != nullptr) ::closedir(dir);
  }
};

namespace {

// A name as the system calls take it, zero-terminated; on the stack for
// every name a folder can hold.
class NameBuffer {
 public:
  explicit NameBuffer(NativeStringView name) {
    if (name.size() < sizeof small_) {
      std::memcpy(small_, name.data(), name.size());
      small_[name.size()] = '\0';
    } else {
      large_.assign(name);
    }
  }
  const char* c_str() const { return large_.empty() ? small_ : large_.c_str(); }

 private:
  char small_[NAME_MAX + 1];
  std::string large_;
};

// A listing of the folder open at `fd`, which it then owns.
Result<std::unique_ptr<DirListing::Impl>> from_fd(Result<Fd> fd) {
  if (!fd) return fail(std::move(fd.error()));
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return fail(last_os_error());
  fd->release();
  auto impl = std::make_unique<DirListing::Impl>();
  impl->dir = dir;
  return impl;
}

}  // namespace

DirListing::DirListing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirListing::DirListing(DirListing&&) noexcept = default;
DirListing& DirListing::operator=(DirListing&&) noexcept = default;
DirListing::~DirListing() = default;

Result<DirListing> list_folder_at(int dir) {
  VI_ASSIGN(impl, from_fd(open_retrying(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  return DirListing(std::move(impl));
}

Result<DirListing> DirListing::open(const ReachedFolder& folder) { return list_folder_at(folder.impl().fd.get()); }

Result<DirListing> DirListing::open_child(NativeStringView name, NativeStringView) const {
  const NameBuffer child(name);
  VI_ASSIGN(impl,
            from_fd(open_retrying(::dirfd(impl_->dir), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  return DirListing(std::move(impl));
}

Result<std::optional<NativeStringView>> DirListing::next() {
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(impl_->dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(last_os_error());
      return std::optional<NativeStringView>();
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    return std::optional<NativeStringView>(name);
  }
}

Result<EntryInfo> DirListing::info(NativeStringView name, NativeStringView) const {
  const NameBuffer entry(name);
  struct stat st {};
  if (::fstatat(::dirfd(impl_->dir), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
  EntryInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::File;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::Link;
  } else {
    info.kind = EntryKind::Other;
  }
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.mtime_ns = unix_ns_from_timespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.id = id_of(st);
  return info;
}

}  // namespace vi::platform
