#include "testing/small_volume.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <string>

#include "platform/os_error.h"
#include "platform/posix/fd.h"

namespace vi::testing {

Result<std::uint64_t> allocated_bytes(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail(platform::last_os_error());
  return static_cast<std::uint64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
}

std::optional<std::string> small_volume_unavailable() {
  if (::geteuid() != 0) return "a tmpfs in a mount namespace of its own needs root";
  return std::nullopt;
}

Result<SmallVolume> SmallVolume::mount(const std::filesystem::path& dir, std::uint64_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0) return fail(platform::last_os_error().context("unshare"));
  // Private from the root down: the new mount must not reach the namespace
  // that the machine runs in.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(platform::last_os_error().context("make mounts private"));
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return fail(platform::last_os_error().context("mount a tmpfs on " + dir.string()));
  }
  return SmallVolume(dir);
}

SmallVolume::~SmallVolume() {
  if (!dir_.empty()) (void)::umount2(dir_.c_str(), MNT_DETACH);
}

Result<void> limit_file_size(std::uint64_t bytes) {
  // Past the limit the system sends SIGXFSZ, which would end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return fail(platform::last_os_error());
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return fail(platform::last_os_error());
  return {};
}

Ballast::~Ballast() { (void)::unlink(path_.c_str()); }

Result<void> Ballast::fill() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(platform::last_os_error());
  platform::Fd file(fd);
  // Never the machine's own disk: a thread outside the test's namespace
  // would see the folder under the tmpfs.
  struct statfs where {};
  if (::fstatfs(file.get(), &where) != 0) return fail(platform::last_os_error());
  if (where.f_type != TMPFS_MAGIC) return fail("refusing to fill " + path_.string() + ": not on a test's tmpfs");
  const std::string page(4096, 'b');
  for (;;) {
    // One page at a time: a tmpfs gives whole pages or none.
    ssize_t n = ::write(file.get(), page.data(), page.size());
    if (n < 0 && errno == ENOSPC) break;
    if (n < 0 && errno != EINTR) return fail(platform::last_os_error());
  }
  // What a smaller write still fits (a block partly used elsewhere).
  for (;;) {
    ssize_t n = ::write(file.get(), page.data(), 1);
    if (n < 0 && errno == ENOSPC) break;
    if (n < 0 && errno != EINTR) return fail(platform::last_os_error());
  }
  if (::fsync(file.get()) != 0) return fail(platform::last_os_error());
  return {};
}

Result<void> Ballast::release(std::uint64_t bytes) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return fail(platform::last_os_error());
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t kept = size > bytes ? (size - bytes) / 4096 * 4096 : 0;
  if (::truncate(path_.c_str(), static_cast<off_t>(kept)) != 0) return fail(platform::last_os_error());
  return {};
}

}  // namespace vi::testing
