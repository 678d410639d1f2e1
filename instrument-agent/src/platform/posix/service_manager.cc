#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/posix/fd.h"
#include "platform/posix/held.h"
#include "platform/posix/listing.h"
#include "platform/posix/systemd.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/service_text.h"

namespace vi::platform {
namespace {

// The value of `key` in "Key=value" lines, or none.
std::optional<std::string_view> show_value(std::string_view output, std::string_view key) {
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

Result<ProcessOutput> run_system_systemctl(const std::vector<std::string>& args) {
  auto run = run_process("/usr/bin/systemctl", args, {});
  if (!run) {
    auto retry = run_process("/bin/systemctl", args, {});
    if (retry) return retry;
  }
  return run;
}

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account `name` from the password database; none when there is none.
Result<std::optional<User>> find_user(const std::string& name) {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return fail(os_error(rc));
  if (found == nullptr) return std::optional<User>();
  return std::optional<User>(User{found->pw_uid, found->pw_gid});
}

Error no_user(std::string_view name) { return Error("there is no user " + std::string(name) + " on this computer"); }

// Leaves the open file or folder `fd` with the rules of its owner and mode
// alone: its access control list, which could let another account in beside
// them, and a folder's default list, which every entry made in it would take
// as its own, are removed. Nothing to remove, or a file system that keeps no
// lists, is no failure. (The descriptors here are opened for reading, never
// O_PATH, so the attribute calls take them.)
Result<void> drop_access_lists(int fd, bool folder, const std::string& shown) {
  for (const char* list : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (!folder && std::string_view(list).ends_with("default")) continue;
    if (::fremovexattr(fd, list) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return fail(last_os_error().context("remove the access control list of " + shown));
    }
  }
  return {};
}

// Gives an open file or folder to the account with `mode` and no access
// control list (drop_access_lists). Anything else is
// left alone: what is neither (a device, a pipe), a file with another name
// elsewhere (a hard link: the other name's file would go with it), and what
// another account owns. The install refused all of these before it changed
// anything; here they can only have come since.
Result<void> take(int fd, const User& user, bool folder, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error().context("stat " + shown));
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode) || st.st_nlink != 1) return {};
  if (st.st_uid != 0 && st.st_uid != user.uid && st.st_uid != ::geteuid()) return {};
  if (::fchown(fd, user.uid, user.gid) != 0) return fail(last_os_error().context("chown " + shown));
  VI_TRY(drop_access_lists(fd, folder, shown));
  if (::fchmod(fd, folder ? 0700 : 0600) != 0) return fail(last_os_error().context("chmod " + shown));
  return {};
}

// The entry `name` of the folder open as `dir`, not through a link; none when
// it does not exist or is a link.
Result<std::optional<Fd>> open_entry(int dir, const std::string& name, const std::string& shown) {
  for (;;) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return std::optional<Fd>(Fd(fd));
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == ELOOP) return std::optional<Fd>();
    return fail(last_os_error().context("open " + shown));
  }
}

// The folder open as `fd` and the files directly in it (not its subfolders).
Result<void> take_folder(int fd, const User& user, const std::filesystem::path& path) {
  VI_TRY(take(fd, user, true, path_to_text(path)));
  auto listing = list_folder_at(fd);
  if (!listing) return fail(listing.error().context("open " + path_to_text(path)));
  auto names = listing->rest();
  if (!names) return fail(names.error().context("read " + path_to_text(path)));
  for (const std::string& name : *names) {
    const std::string shown = path_to_text(path / name);
    VI_ASSIGN(entry, open_entry(fd, name, shown));
    if (!entry) continue;
    VI_TRY(take(entry->get(), user, false, shown));
  }
  return {};
}

// Writes and flushes `text` as the whole file `path` (mode 0644: systemd
// reads units as root, and anyone may read them).
Result<void> write_unit_file(const std::filesystem::path& path, std::string_view text) {
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (raw < 0) return fail(last_os_error());
  Fd fd(raw);
  if (::fchmod(fd.get(), 0644) != 0) return fail(last_os_error());
  VI_TRY(write_all(fd.get(), text));
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  return {};
}

Error not_secured(const Error& e) { return Error::with_payload(e.chain(), DataDirNotSecured(e.chain())); }

// --- the service's own process ------------------------------------------------------

// SIGTERM and SIGINT, whichever thread takes them, end up here: the write end
// of the dispatcher's pipe.
std::atomic<int> g_stop_signal_fd{-1};

extern "C" void on_stop_signal(int) {
  int saved = errno;
  int fd = g_stop_signal_fd.load();
  if (fd >= 0) {
    char byte = 1;
    // A pipe too full to take it already holds a wake-up.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

class SystemdOpenedService;

class SystemdServiceManager final : public ServiceManager {
 public:
  SystemdServiceManager(std::filesystem::path unit_folder, SystemctlRunner systemctl)
      : unit_folder_(std::move(unit_folder)), systemctl_(std::move(systemctl)) {}

  // systemctl's standard output, or its failure: "systemctl {verb} {unit}
  // failed: {what it said}".
  Result<std::string> systemctl(const std::vector<std::string>& args) {
    std::string label = "systemctl " + args.front() + (args.size() > 1 ? " " + args.back() : "");
    auto run = systemctl_(args);
    if (!run) return fail(run.error().context("systemctl could not be run"));
    if (run->exit_code != 0) {
      std::string said(trim(repair_utf8(run->err)));
      if (said.empty()) said = "exit code " + std::to_string(run->exit_code);
      return fail(label + " failed: " + said);
    }
    return std::move(run->out);
  }

  std::filesystem::path unit_file(std::string_view unit) const { return unit_folder_ / std::string(unit); }

  Result<std::unique_ptr<OpenedService>> open_service(std::string_view name, std::uint32_t access) override;

  Result<void> create_service(const ServiceDefinition& definition) override {
    const std::string unit = definition.name + ".service";
    const std::string program = path_to_text(definition.program);
    if (!systemd_can_start_program(program)) {
      return fail(Error::with_payload(
          "systemd cannot start a program whose path holds a quote, a backslash or a control character: " + program,
          ServiceNotCreated()));
    }
    VI_TRY(write_new_unit(unit_file(unit), systemd_unit_text(definition)));
    VI_TRY(systemctl({"daemon-reload"}));
    VI_TRY(systemctl({"enable", unit}));
    return {};
  }

  Result<void> secure_data_dir(const HeldFolder& data_dir, std::string_view account,
                               const std::vector<std::string>& own) override {
    const std::string shown = path_to_text(data_dir.path());
    auto user = find_user(std::string(account));
    if (!user) return fail(not_secured(user.error()));
    if (!*user) return fail(not_secured(no_user(account)));
    // The changes go through the folder held since the checks, whatever its
    // name names now; but the service finds its folder by that name.
    auto named = data_dir.still_named();
    if (!named) return fail(not_secured(named.error().context("open " + shown)));
    if (!*named) return fail(not_secured(Error(shown + " no longer names the folder that was checked")));
    const int folder = data_dir.impl().fd.get();
    if (auto r = take(folder, **user, true, shown); !r) return fail(not_secured(r.error()));
    for (const std::string& name : own) {
      const std::filesystem::path path = data_dir.path() / name;
      auto entry = open_entry(folder, name, path_to_text(path));
      if (!entry) return fail(not_secured(entry.error()));
      if (!*entry) continue;
      struct stat st {};
      if (::fstat((*entry)->get(), &st) != 0)
        return fail(not_secured(last_os_error().context("stat " + path_to_text(path))));
      Result<void> taken = S_ISDIR(st.st_mode) ? take_folder((*entry)->get(), **user, path)
                                               : take((*entry)->get(), **user, false, path_to_text(path));
      if (!taken) return fail(not_secured(taken.error()));
    }
    return {};
  }

  Result<void> check_account(const std::optional<std::string>& account, bool with_password) override {
    if (!account) return fail("--account is required: name the user that runs the service");
    if (with_password) return fail("a systemd service runs without a password; drop --password-env");
    auto user = find_user(*account);
    if (!user) return fail(user.error().context("look up the user " + *account));
    if (!*user) return fail(no_user(*account));
    return {};
  }

  // The account must be able to keep its token's key before the service
  // spends an enrolment code; without a home of its own it cannot make its
  // key folder itself.
  Result<void> prepare_account(std::string_view account) override { return prepare_key_place(account); }

  Result<void> run_dispatcher(std::string_view name, ServiceMain service_main) override {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') {
      return fail(Error::with_payload("no NOTIFY_SOCKET in the environment", NotStartedByManager()));
    }
    VI_ASSIGN(signals, make_pipe(O_NONBLOCK));
    VI_ASSIGN(ended, make_pipe(O_NONBLOCK));
    int expected = -1;
    if (!g_stop_signal_fd.compare_exchange_strong(expected, signals.second.get())) {
      return fail("a service dispatcher runs in this process already");
    }
    {
      std::lock_guard lock(mutex_);
      stop_pending_ = false;
      stopped_exit_code_.reset();
    }
    // Installed for the rest of the process: a signal after the dispatcher
    // has returned finds no pipe and is ignored while the process ends.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    const int ended_write = ended.second.get();
    std::thread service;
    try {
      service = std::thread([&] {
        service_main({std::string(name)});
        char byte = 1;
        (void)!::write(ended_write, &byte, 1);  // as for the signals: a full pipe already wakes
      });
    } catch (const std::system_error& e) {
      g_stop_signal_fd.store(-1);
      return fail(os_error(e.code().value()).context("start the service's thread"));
    }
    pollfd fds[2] = {{signals.first.get(), POLLIN, 0}, {ended.first.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;  // cannot happen with valid descriptors; wait for the service below
      }
      if (fds[0].revents != 0) {
        drain(fds[0].fd);
        deliver_stop();
      }
      if (fds[1].revents != 0) break;
    }
    service.join();
    g_stop_signal_fd.store(-1);

    std::optional<std::uint32_t> exit_code;
    {
      std::lock_guard lock(mutex_);
      handler_ = nullptr;
      exit_code = stopped_exit_code_;
    }
    if (!exit_code) return fail("the service ended without reporting that it stopped");
    if (*exit_code != 0) return fail("the service stopped with exit code " + std::to_string(*exit_code));
    return {};
  }

  Result<void> register_control_handler(std::string_view, ControlHandler handler) override {
    bool stop_now = false;
    {
      std::lock_guard lock(mutex_);
      handler_ = handler;
      stop_now = std::exchange(stop_pending_, false);
    }
    // systemd may ask the service to stop before it could listen.
    // The handler's answer is for the Windows service manager; systemd takes none.
    if (stop_now) (void)handler(service_control::stop);
    return {};
  }

  Result<void> report_status(const ServiceStatusReport& status) override {
    std::string message;
    if (status.current_state == static_cast<std::uint32_t>(ServiceState::running)) {
      message = "READY=1\nSTATUS=Running";
    } else if (status.current_state == static_cast<std::uint32_t>(ServiceState::stopped)) {
      std::lock_guard lock(mutex_);
      stopped_exit_code_ = status.win32_exit_code;
      message = "STOPPING=1\nSTATUS=Stopped";
    } else {
      message = "STATUS=state " + std::to_string(status.current_state);
    }
    int rc = sd_notify(0, message.c_str());
    if (rc < 0) return fail(os_error(-rc).context("sd_notify"));
    if (rc == 0) return fail("sd_notify: no NOTIFY_SOCKET in the environment");
    return {};
  }

 private:
  // Writes a unit file that does not exist yet, whole or not at all.
  Result<void> write_new_unit(const std::filesystem::path& path, std::string_view text) {
    const std::string shown = path_to_text(path);
    auto refused = [&](const Error& cause) {
      Error e = cause.context("write " + shown);
      int code = cause.os_code().value_or(0);
      if (code == EACCES || code == EPERM || code == EROFS) return Error::with_payload(e.chain(), ManagerNotOpened());
      return Error::with_payload(e.chain(), ServiceNotCreated(code == EEXIST));
    };
    const std::filesystem::path temp = temp_sibling(path);
    if (auto written = write_unit_file(temp, text); !written) return fail(refused(written.error()));
    // A link, unlike a rename, never replaces an existing unit.
    int linked = ::link(temp.c_str(), path.c_str());
    Error link_error = linked == 0 ? Error() : last_os_error();
    (void)::unlink(temp.c_str());  // best effort: the unit's temporary name, linked or not
    if (linked != 0) return fail(refused(link_error));
    return {};
  }

  void deliver_stop() {
    ControlHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) {
        stop_pending_ = true;
        return;
      }
      handler = handler_;
    }
    (void)handler(service_control::stop);  // its answer, as above, has no taker here
  }

  const std::filesystem::path unit_folder_;
  const SystemctlRunner systemctl_;

  std::mutex mutex_;
  ControlHandler handler_;
  bool stop_pending_ = false;
  std::optional<std::uint32_t> stopped_exit_code_;
};

class SystemdOpenedService final : public OpenedService {
 public:
  SystemdOpenedService(SystemdServiceManager& manager, std::string unit, std::string show)
      : manager_(manager), unit_(std::move(unit)), show_(std::move(show)) {}

  // The state that the opening read: each operation opens anew.
  Result<std::uint32_t> query_state() override { return unit_state_from_show(show_, unit_); }

  Result<void> start() override { return done(manager_.systemctl({"start", unit_})); }
  Result<void> send_stop() override { return done(manager_.systemctl({"stop", "--no-block", unit_})); }

  Result<void> remove() override {
    VI_TRY(manager_.systemctl({"disable", unit_}));
    const std::filesystem::path file = manager_.unit_file(unit_);
    if (auto removed = remove_file(file); !removed && !is_not_found(removed.error())) {
      return fail(removed.error().context("delete " + path_to_text(file)));
    }
    return done(manager_.systemctl({"daemon-reload"}));
  }

  std::optional<std::filesystem::path> data_dir() override {
    const Result<std::string> text = read_file(manager_.unit_file(unit_));
    if (!text) return std::nullopt;
    const std::optional<std::vector<std::string>> words = systemd_exec_words(*text);
    if (!words) return std::nullopt;
    const std::optional<std::string> folder = data_dir_arg(*words);
    if (!folder) return std::nullopt;
    return path_from_text(*folder);
  }

 private:
  static Result<void> done(const Result<std::string>& r) {
    VI_TRY(r);
    return {};
  }

  SystemdServiceManager& manager_;
  const std::string unit_;
  const std::string show_;
};

Result<std::unique_ptr<OpenedService>> SystemdServiceManager::open_service(std::string_view name, std::uint32_t) {
  std::string unit = std::string(name) + ".service";
  VI_ASSIGN(show, systemctl({"show", "-p", "LoadState", "-p", "ActiveState", unit}));
  if (show_value(show, "LoadState") == "not-found") {
    return fail(Error::with_payload("systemd has no unit " + unit, ServiceNotOpened(0)));
  }
  return std::make_unique<SystemdOpenedService>(*this, std::move(unit), std::move(show));
}

}  // namespace

Result<std::uint32_t> unit_state_from_show(std::string_view show_output, std::string_view unit) {
  if (show_value(show_output, "LoadState") == "not-found") {
    return std::unexpected(Error::with_payload("systemd has no unit " + std::string(unit), ServiceNotOpened(0)));
  }
  auto active = show_value(show_output, "ActiveState");
  if (!active) return fail("systemctl show " + std::string(unit) + " gave no ActiveState");
  struct Mapping {
    std::string_view active;
    ServiceState state;
  };
  static constexpr Mapping kMappings[] = {
      {"active", ServiceState::running},
      {"reloading", ServiceState::running},
      {"refreshing", ServiceState::running},
      {"activating", ServiceState::start_pending},
      {"deactivating", ServiceState::stop_pending},
      {"inactive", ServiceState::stopped},
      {"failed", ServiceState::stopped},
  };
  for (const auto& m : kMappings) {
    if (*active == m.active) return static_cast<std::uint32_t>(m.state);
  }
  return 0u;
}

std::unique_ptr<ServiceManager> systemd_service_manager(std::filesystem::path unit_folder, SystemctlRunner systemctl) {
  return std::make_unique<SystemdServiceManager>(std::move(unit_folder), std::move(systemctl));
}

std::unique_ptr<ServiceManager> system_service_manager() {
  return systemd_service_manager(std::string(kSystemUnitFolder), run_system_systemctl);
}

}  // namespace vi::platform
