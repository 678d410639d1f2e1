#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/reached.h"
#include "platform/posix/stat_id.h"

namespace vi::platform {

namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.mtime_ns = unix_ns_from_timespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.ctime_ns = unix_ns_from_timespec(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  info.is_folder = S_ISDIR(st.st_mode);
  info.id = id_of(st);
  return info;
}

// The error of an open of `name` in `dir` that did not follow a link: a link
// there is told apart from the other causes of ELOOP and ENOTDIR (a file
// where a folder was, which reads as not found).
Error refused_open(int dir, const std::string& name, Error error) {
  const std::optional<int> err = error.os_code();
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return not_below_folder(kLinkInPath);
    }
  }
  return error;
}

}  // namespace

Result<std::optional<FileInfo>> file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<FileInfo>{};
    return fail(os_error(err));
  }
  return std::optional<FileInfo>{info_of(st)};
}

bool path_too_long(NativeStringView path) { return path.size() >= PATH_MAX; }

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  VI_ASSIGN(fd, open_regular(path, O_RDONLY));
  return InputFile(fd.release());
}

Result<InputFile> InputFile::open_below(const ReachedFolder& folder, const std::filesystem::path& rel) {
  // Only "/" separates: a "\" is part of a Linux name.
  const std::string_view names = rel.native();
  // The hold is O_PATH, as are the folders below it: searching the folders
  // needs no right to read them.
  Fd below;
  int dir = folder.impl().fd.get();
  std::string name;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = names.find('/', start);
    name.assign(names.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (name.empty() || name == "." || name == "..") return fail(not_below_folder(kNotAPlainName));
    if (end == std::string_view::npos) break;
    Result<Fd> next = open_retrying(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!next) return fail(refused_open(dir, name, std::move(next.error())));
    below = std::move(*next);
    dir = below.get();
    start = end + 1;
  }
  auto file = open_regular_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!file) {
    const std::optional<int> code = file.error().find_os_code();
    if (code && *code == ELOOP) return fail(not_below_folder(kLinkInPath));
    return fail(file.error());
  }
  return InputFile(file->release());
}

Result<FileInfo> InputFile::info() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_.get()), &st) != 0) return fail(last_os_error());
  return info_of(st);
}

Result<std::size_t> InputFile::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_.get()), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<void> InputFile::read_exact_at(std::uint64_t offset, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    std::uint64_t at = offset + done;
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(os_error(EINVAL));
    ssize_t n =
        ::pread(static_cast<int>(handle_.get()), buffer.data() + done, buffer.size() - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return fail(kShortReadMessage);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::uint64_t InputFile::size_hint() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_.get()), &st) == 0 && st.st_size > 0) {
    return static_cast<std::uint64_t>(st.st_size);
  }
  return 0;
}

}  // namespace vi::platform
