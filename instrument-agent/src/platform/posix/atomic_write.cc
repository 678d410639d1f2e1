#include "platform/posix/atomic_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/owner.h"

namespace vi::platform {
namespace {

// A writer's turn among the writers into one folder.
struct Turn {
  Fd folder;                                // holds the flock until closed
  std::unique_lock<std::mutex> in_process;  // where the folder cannot be locked
};

// Waits for this writer's turn: an exclusive flock on a description of the
// folder of its own (two descriptions keep each other out even in one
// process). The temporary sibling cannot be the lock: what is under its name
// is removed, never opened. A writer holds the turn for one small write and
// flush, so a much longer hold is another program's (an account that may
// read the folder): its "Resource temporarily unavailable" is reported. A
// file system that cannot lock a folder (NFS locks only what is open for
// writing) leaves the writers of this process to one mutex.
Result<Turn> take_turn(int dir) {
  using namespace std::chrono;
  static std::mutex unlockable;
  VI_ASSIGN(folder, open_retrying(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto deadline = steady_clock::now() + seconds(60);
  auto pause = milliseconds(1);
  while (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return Turn{Fd(), std::unique_lock(unlockable)};
    if (steady_clock::now() >= deadline) return fail(os_error(err));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(20));
  }
  return Turn{std::move(folder), {}};
}

// The errors that concern the temporary sibling's place name it.
Error at_temp(Error error, const std::filesystem::path& shown) { return error.context(path_to_text(shown)); }

}  // namespace

Result<void> write_atomic_at(int dir, const std::string& name, const std::string& temp,
                             const std::filesystem::path& shown, std::string_view bytes) {
  VI_ASSIGN(turn, take_turn(dir));
  // No writer owns what is under the temporary name now: a killed writer
  // left it, or another account planted it (a link to a file of root's, a
  // second name of another file, a file of its own that it can read). It is
  // removed, never opened: a link goes itself, not its target.
  if (::unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT) {
    if (errno == EISDIR) return fail(at_temp(not_regular_file(), shown));
    return fail(at_temp(last_os_error(), shown));
  }
  // Exclusive, and private from its first moment: whatever appears under the
  // name meanwhile fails the write rather than being written through.
  auto created = open_retrying(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!created) return fail(at_temp(std::move(created.error()), shown));
  Fd file = std::move(*created);
  auto renamed = [&]() -> Result<void> {
    // The umask may have taken the owner's own rights.
    if (::fchmod(file.get(), 0600) != 0) return fail(last_os_error());
    adopt_folder_owner_at(file.get(), dir);
    VI_TRY(write_all(file.get(), bytes));
    if (::fsync(file.get()) != 0) return fail(last_os_error());
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      if (errno == EISDIR) return fail(not_regular_file());
      return fail(last_os_error());
    }
    return {};
  }();
  if (!renamed) {
    // Nothing of a failed write stays (part of a token, say). Still this
    // writer's turn, so the name is still its file.
    (void)::unlinkat(dir, temp.c_str(), 0);
    return renamed;
  }
  VI_TRY(file.close());
  // Without this a power cut can bring back the old entry. A file system
  // that cannot flush a folder is no failure; the rename stands.
  if (::fsync(dir) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(last_os_error());
  return {};
}

}  // namespace vi::platform
