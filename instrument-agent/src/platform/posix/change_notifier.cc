#include "platform/change_notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/dir_listing.h"
#include "platform/posix/fd.h"
#include "platform/posix/listing.h"
#include "platform/os_error.h"
#include "platform/posix/inotify_notifier.h"

namespace vi::platform {

namespace {

constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Subfolders are watched as they are, never through a link.
constexpr std::uint32_t kSubfolder = kChanges | IN_ONLYDIR | IN_DONT_FOLLOW;

bool out_of_watches(const Error& error) { return error.find_os_code() == ENOSPC; }

class InotifyNotifier final : public ChangeNotifier {
 public:
  InotifyNotifier(Callback callback, OverflowHook after_overflow, int inotify, int stop)
      : callback_(std::move(callback)), after_overflow_(std::move(after_overflow)), inotify_(inotify), stop_(stop) {}

  ~InotifyNotifier() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    ::close(inotify_);
    ::close(stop_);
  }

  Result<void> watch(const std::filesystem::path& path, bool recursive) override {
    if (thread_.joinable()) return fail("already watching");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    if (S_ISDIR(st.st_mode)) {
      top_ = path;
      recursive_ = recursive;
      VI_TRY(add_watch(path, kChanges | IN_ONLYDIR));
      if (recursive) {
        VI_TRY(add_subfolders(path, true, nullptr));
      }
    } else if (S_ISREG(st.st_mode)) {
      VI_TRY(add_watch(path, kChanges));
    } else {
      return fail("not a file or folder");
    }
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  // The watch descriptor. A folder watched already keeps its descriptor and
  // takes `path` as its name (it may have been renamed meanwhile).
  Result<int> add_watch(const std::filesystem::path& path, std::uint32_t mask) {
    int wd = ::inotify_add_watch(inotify_, path.c_str(), mask);
    if (wd < 0) return fail(last_os_error());
    folders_[wd] = path;
    return wd;
  }

  // Watches every folder below `top` (not `top` itself), without recursion on
  // the call stack, and adds their descriptors to `seen` when given. `top`
  // is opened as its name leads now when it is the watched folder
  // (`watched`), as its watch was made; a subfolder never through a link.
  // Only running out of watches fails: a folder that vanished or cannot be
  // read meanwhile is passed over.
  Result<void> add_subfolders(const std::filesystem::path& top, bool watched, std::unordered_set<int>* seen) {
    // One listing open per level, each subfolder listed through its parent's
    // listing: a link put in a folder's place on the way is not followed.
    struct Level {
      DirListing listing;
      std::filesystem::path path;
    };
    std::vector<Level> levels;
    {
      const int follow = watched ? 0 : O_NOFOLLOW;
      auto dir = open_retrying(AT_FDCWD, top.c_str(), O_PATH | O_DIRECTORY | follow | O_CLOEXEC);
      auto listing = dir ? list_folder_at(dir->get()) : Result<DirListing>(fail(dir.error()));
      if (!listing) return {};
      levels.push_back({std::move(*listing), top});
    }
    while (!levels.empty()) {
      Level& level = levels.back();
      auto name = level.listing.next();
      if (!name || !*name) {
        levels.pop_back();
        continue;
      }
      auto info = level.listing.info(**name, {});
      if (!info || info->kind != EntryKind::Folder) continue;
      std::filesystem::path sub = level.path / NativeString(**name);
      auto added = add_watch(sub, kSubfolder);
      if (!added) {
        if (out_of_watches(added.error())) return fail(added.error());
        continue;
      }
      if (seen != nullptr) seen->insert(*added);
      auto below = level.listing.open_child(**name, sub.native());
      if (below) levels.push_back({std::move(*below), std::move(sub)});
    }
    return {};
  }

  void deliver(const Result<void>& event) {
    try {
      callback_(event);
    } catch (...) {
      // The callback's failure must not end the notifier's thread.
    }
  }

  // After the system's event queue overflowed, the events that would have
  // named new, moved and deleted folders are lost: walks the tree again,
  // watches every folder found (those watched already keep their watch) and
  // drops the watches of folders no longer in it. When the watches run out
  // midway, nothing is dropped, since the folders not reached yet may still
  // be there.
  void rewatch_tree() {
    std::unordered_set<int> seen;
    auto top = add_watch(top_, kChanges | IN_ONLYDIR);
    if (top) seen.insert(*top);
    Result<void> added = top ? add_subfolders(top_, true, &seen) : Result<void>(fail(top.error()));
    if (!added && out_of_watches(added.error())) {
      deliver(added);
      return;
    }
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      // Fails harmlessly when the system dropped the watch with its folder.
      ::inotify_rm_watch(inotify_, it->first);
      it = folders_.erase(it);
    }
  }

  void handle(const struct inotify_event& event) {
    if ((event.mask & IN_IGNORED) != 0) {
      folders_.erase(event.wd);
      return;
    }
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      if (recursive_) rewatch_tree();
      deliver({});
      if (after_overflow_) {
        std::vector<std::filesystem::path> watched;
        for (const auto& [wd, folder] : folders_) watched.push_back(folder);
        after_overflow_(std::move(watched));
      }
      return;
    }
    if (recursive_ && (event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && event.len > 0) {
      auto it = folders_.find(event.wd);
      if (it != folders_.end()) {
        std::filesystem::path sub = it->second / event.name;
        Result<void> added;
        if (auto wd = add_watch(sub, kSubfolder); !wd) added = fail(wd.error());
        if (added) added = add_subfolders(sub, false, nullptr);
        if (!added && out_of_watches(added.error())) deliver(added);
      }
    }
    deliver({});
  }

  void run() {
    alignas(struct inotify_event) char buffer[16 * 1024];
    for (;;) {
      struct pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        deliver(fail(last_os_error()));
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
        deliver(fail("change notifications stopped"));
        return;
      }
      for (;;) {
        ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) deliver(fail(last_os_error()));
          break;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
          handle(*event);
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
      }
    }
  }

  Callback callback_;
  OverflowHook after_overflow_;
  int inotify_;
  int stop_;
  std::filesystem::path top_;
  bool recursive_ = false;
  std::unordered_map<int, std::filesystem::path> folders_;  // watch descriptor -> folder; the thread's own
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ChangeNotifier>> create_change_notifier(ChangeNotifier::Callback callback) {
  return create_inotify_notifier(std::move(callback), {});
}

Result<std::unique_ptr<ChangeNotifier>> create_inotify_notifier(ChangeNotifier::Callback callback,
                                                                OverflowHook after_overflow) {
  int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return fail(last_os_error());
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    Error e = last_os_error();
    ::close(inotify);
    return fail(std::move(e));
  }
  return std::unique_ptr<ChangeNotifier>(
      std::make_unique<InotifyNotifier>(std::move(callback), std::move(after_overflow), inotify, stop));
}

}  // namespace vi::platform
