#include "platform/change_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dir_listing.h"
#include "platform/os_error.h"

namespace vi::platform {

namespace {

constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Subfolders are watched as they are, never through a link.
constexpr std::uint32_t kSubfolder = kChanges | IN_ONLYDIR | IN_DONT_FOLLOW;

bool out_of_watches(const Error& error) { return error.find_os_code() == ENOSPC; }

class InotifyNotifier final : public ChangeNotifier {
 public:
  InotifyNotifier(Callback callback, int inotify, int stop)
      : callback_(std::move(callback)), inotify_(inotify), stop_(stop) {}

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
      recursive_ = recursive;
      if (auto added = add_watch(path, kChanges | IN_ONLYDIR); !added) return added;
      if (recursive) {
        if (auto added = add_subfolders(path); !added) return added;
      }
    } else if (S_ISREG(st.st_mode)) {
      if (auto added = add_watch(path, kChanges); !added) return added;
    } else {
      return fail("not a file or folder");
    }
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  Result<void> add_watch(const std::filesystem::path& path, std::uint32_t mask) {
    int wd = ::inotify_add_watch(inotify_, path.c_str(), mask);
    if (wd < 0) return fail(last_os_error());
    folders_[wd] = path;
    return {};
  }

  // Watches every folder below `top` (not `top` itself), without recursion on
  // the call stack. Only running out of watches fails: a folder that vanished
  // or cannot be read meanwhile is passed over.
  Result<void> add_subfolders(const std::filesystem::path& top) {
    std::vector<std::filesystem::path> pending{top};
    while (!pending.empty()) {
      std::filesystem::path dir = std::move(pending.back());
      pending.pop_back();
      auto listing = DirListing::open(dir);
      if (!listing) continue;
      for (;;) {
        auto name = listing->next();
        if (!name || !*name) break;
        auto info = listing->info(**name, {});
        if (!info || info->kind != EntryKind::Folder) continue;
        std::filesystem::path sub = dir / NativeString(**name);
        if (auto added = add_watch(sub, kSubfolder); !added) {
          if (out_of_watches(added.error())) return added;
          continue;
        }
        pending.push_back(std::move(sub));
      }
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

  void handle(const struct inotify_event& event) {
    if ((event.mask & IN_IGNORED) != 0) {
      folders_.erase(event.wd);
      return;
    }
    if ((event.mask & IN_Q_OVERFLOW) == 0 && recursive_ && (event.mask & IN_ISDIR) != 0 &&
        (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && event.len > 0) {
      auto it = folders_.find(event.wd);
      if (it != folders_.end()) {
        std::filesystem::path sub = it->second / event.name;
        Result<void> added = add_watch(sub, kSubfolder);
        if (added) added = add_subfolders(sub);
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
  int inotify_;
  int stop_;
  bool recursive_ = false;
  std::unordered_map<int, std::filesystem::path> folders_;  // watch descriptor -> folder; the thread's own
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ChangeNotifier>> create_change_notifier(ChangeNotifier::Callback callback) {
  int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return fail(last_os_error());
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    Error e = last_os_error();
    ::close(inotify);
    return fail(std::move(e));
  }
  return std::unique_ptr<ChangeNotifier>(std::make_unique<InotifyNotifier>(std::move(callback), inotify, stop));
}

}  // namespace vi::platform
