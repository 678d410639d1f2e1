// The service commands run as a user runs them, where they end before the
// service manager is changed; and the service process with the real agent
// under systemd's notification protocol, the test holding the socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "base/text.h"
#include "platform/env.h"
#include "platform/held_folder.h"
#include "platform/notify_socket.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/service_manager.h"
#include "platform/user.h"
#include "platform/wine.h"
#include "program.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vi::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ServiceProgram, ServiceRunOutsideTheServiceManagerFailsAtOnce) {
  testing::TempDir scratch("vi-e2e-service");
  auto run = run_agent_program({"service-run", "--data-dir", path_to_text(scratch / "data")}, {{"NOTIFY_SOCKET", ""}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  if (platform::host_is_windows()) {
    EXPECT_EQ(run.err,
              "error: not started by the Service Control Manager (IO error in winapi call); use `vestrana-instrument "
              "run` in a console\n");
  } else {
    EXPECT_EQ(run.err,
              "error: not started by systemd (no NOTIFY_SOCKET in the environment); use `vestrana-instrument run` in "
              "a console\n");
  }
}

TEST(ServiceProgram, APasswordIsRefusedBeforeTheServiceManagerIsAsked) {
  testing::TempDir scratch("vi-e2e-service");
  const std::filesystem::path data = scratch / "data";
  if (platform::host_is_windows()) {
    auto unset = run_agent_program(
        {"service", "install", "--data-dir", path_to_text(data), "--password-env", "VI_E2E_NO_SUCH_VARIABLE"});
    EXPECT_EQ(unset.exit_code, 1);
    EXPECT_EQ(unset.err, "error: environment variable VI_E2E_NO_SUCH_VARIABLE is not set\n");
    EXPECT_FALSE(std::filesystem::exists(data));

    // The default account is the virtual one, which has no password: refused
    // before the settings are saved.
    auto virtual_account =
        run_agent_program({"service", "install", "--data-dir", path_to_text(data), "--password-env", "VI_E2E_PASSWORD"},
                          {{"VI_E2E_PASSWORD", "secret"}});
    EXPECT_EQ(virtual_account.exit_code, 1);
    EXPECT_EQ(virtual_account.out, "");
    EXPECT_EQ(virtual_account.err, "error: the virtual service account has no password; drop --password-env\n");
    EXPECT_FALSE(std::filesystem::exists(data));
  } else {
    auto no_account = run_agent_program({"service", "install", "--data-dir", path_to_text(data)});
    EXPECT_EQ(no_account.exit_code, 1);
    EXPECT_EQ(no_account.err, "error: --account is required: name the user that runs the service\n");
    auto password = run_agent_program(
        {"service", "install", "--data-dir", path_to_text(data), "--account", "root", "--password-env", "HOME"});
    EXPECT_EQ(password.exit_code, 1);
    EXPECT_EQ(password.err, "error: a systemd service runs without a password; drop --password-env\n");
    EXPECT_FALSE(std::filesystem::exists(data));
  }
}

// Every entry of `folder`, the folder itself included: its path below the
// folder, owner, group, mode, kind and size (Linux's find), in order.
std::string linux_listing(const fs::path& folder) {
  auto found = platform::run_process("/usr/bin/find", {path_to_text(folder), "-printf", "%P %U:%G %m %y %s\n"}, {});
  if (!found || found->exit_code != 0) {
    ADD_FAILURE() << "list " << path_to_text(folder) << ": " << (found ? found->err : found.error().chain());
    return "";
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < found->out.size(); at = end + 1) {
    end = found->out.find('\n', at);
    lines.push_back(found->out.substr(at, end - at));
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// A `service install` (mostly one that must refuse) run where a faulty one
// could do no harm: on Linux as root in a private mount namespace, where systemd's unit
// folder and systemctl are the test's own (a stand-in that records its calls
// in `calls`, and runs `on_reload` on daemon-reload), and where `before` (a
// shell line) may lay tmpfs over the folders that a faulty install would
// change; `after` (a shell line) runs there once the program has ended, and
// its output is `after`'s. Under Wine with its own service manager; `before`
// and `after` are Linux's alone.
struct Refusal {
  bool skipped = false;
  std::string why_skipped;
  int exit_code = -1;
  std::string out, err, after;
  bool registered = false;       // a service or a unit was registered, or systemctl called
  bool key_folder_made = false;  // the service account's key folder (Linux)
};

struct NamespaceSetup {
  std::string before;
  std::string after;
  std::string on_reload;
};

Refusal refused_install(const fs::path& scratch, const fs::path& data, const NamespaceSetup& setup = {}) {
  Refusal r;
  const std::vector<std::string> install = {"service", "install", "--no-start", "--data-dir", path_to_text(data)};
  if (platform::host_is_windows()) {
    if (!platform::running_under_wine()) {
      r.skipped = true;
      r.why_skipped = "a faulty install would register a service on this machine: run under Wine (CI), or by hand";
      return r;
    }
    auto run = run_agent_program(install);
    r.exit_code = run.exit_code;
    r.out = run.out;
    r.err = run.err;
    auto status = run_agent_program({"service", "status"});
    r.registered = status.exit_code == 0;
    if (r.registered) (void)run_agent_program({"service", "uninstall", "--data-dir", path_to_text(data)});
    return r;
  }
  if (!platform::running_as_superuser()) {
    r.skipped = true;
    r.why_skipped = "a service is installed by root";
    return r;
  }
  const fs::path units = scratch / "units", calls = scratch / "systemctl-calls", systemctl = scratch / "systemctl";
  fs::create_directories(units);
  testing::write_bytes(systemctl, "#!/bin/sh\necho \"$*\" >> '" + path_to_text(calls) +
                                      "'\nif [ \"$1\" = daemon-reload ]; then " +
                                      (setup.on_reload.empty() ? ":" : setup.on_reload) + "; fi\n");
  fs::permissions(systemctl, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  // Exit code 97: the namespace could not be set up.
  const std::string script =
      "if [ -d /etc/systemd/system ]; then mount --bind \"$1\" /etc/systemd/system || exit 97; fi; "
      "for tool in /usr/bin/systemctl /bin/systemctl; do "
      "if [ -e \"$tool\" ]; then mount --bind \"$2\" \"$tool\" || exit 97; fi; done; " +
      (setup.before.empty() ? std::string() : "{ " + setup.before + "; } || exit 97; ") +
      "shift 2; \"$@\"; code=$?; echo '@@after'; " + (setup.after.empty() ? ":" : setup.after) + "; exit $code";
  std::vector<std::string> args = {"--mount",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   script,
                                   "sh",
                                   path_to_text(units),
                                   path_to_text(systemctl),
                                   path_to_text(built_program("vestrana-instrument"))};
  args.insert(args.end(), install.begin(), install.end());
  args.insert(args.end(), {"--account", platform::account_ids("nobody") ? "nobody" : "daemon"});
  auto run = platform::run_process(
      "/usr/bin/unshare", args,
      {{"VESTRANA_INSTRUMENT_DIR", ""}, {"VESTRANA_INSTRUMENT_TEST_SYSTEM_KEY_FOLDER", path_to_text(scratch / "keys")}});
  if (!run) {
    ADD_FAILURE() << run.error().chain();
    return r;
  }
  if (run->exit_code == 97 || run->err.starts_with("unshare: ")) {
    r.skipped = true;
    r.why_skipped = "no private mount namespace here: " + run->err;
    return r;
  }
  r.exit_code = run->exit_code;
  r.err = run->err;
  const std::size_t marker = run->out.find("@@after\n");
  r.out = run->out.substr(0, marker);
  if (marker != std::string::npos) r.after = run->out.substr(marker + 8);
  r.registered = !fs::is_empty(units) || fs::exists(calls);
  r.key_folder_made = fs::exists(scratch / "keys");
  // The stand-ins go, so that the scratch folder can be compared as it was.
  fs::remove_all(units);
  fs::remove(systemctl);
  fs::remove(calls);
  return r;
}

// A user id that no account on this machine has (Linux), found at run time.
int unused_account_id() {
  for (int id = 4242;; ++id) {
    auto found = platform::run_process("/usr/bin/getent", {"passwd", std::to_string(id)}, {});
    if (found && found->exit_code == 2) return id;  // no such key
    if (!found || found->exit_code != 0) {
      ADD_FAILURE() << "getent passwd " << id << ": " << (found ? found->err : found.error().chain());
      return id;
    }
  }
}

#define SKIP_UNLESS_RUN(r) \
  if ((r).skipped) GTEST_SKIP() << (r).why_skipped

std::string refusal_text(const fs::path& data, const std::string& why) {
  return "error: the data folder " + path_to_text(data) + " " + why + "; give the service a folder of its own\n";
}

// A home folder given as the data folder by mistake is refused as it is:
// nothing in it, its owner and its modes change, and no service is
// registered.
TEST(ServiceInstallRefuses, AFolderThatIsNotTheAgentsAndLeavesItAsItWas) {
  testing::TempDir scratch("vi-e2e-install", testing::private_scratch_root());
  const fs::path home = scratch / "labuser";
  fs::create_directories(home / "Documents");
  testing::write_bytes(home / "Documents" / "thesis.docx", "chapter 1");
  testing::write_bytes(home / ".bashrc", "PS1=lab");
  std::string before;
  std::string owner;
  if (!platform::host_is_windows() && platform::running_as_superuser()) {
    // The home belongs to its user and group (ids without an account here).
    owner = std::to_string(unused_account_id());
    auto owned = platform::run_process("/bin/chown", {"-R", owner + ":" + owner, path_to_text(home)}, {});
    ASSERT_TRUE(owned && owned->exit_code == 0);
    fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    before = linux_listing(home);
  }
  Refusal r = refused_install(scratch.path(), home);
  SKIP_UNLESS_RUN(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // root meets the owner first (its files are another account's); under Wine
  // the first entry that is not the agent's.
  EXPECT_EQ(r.err, platform::host_is_windows() ? refusal_text(home, "holds .bashrc, which is not the agent's")
                                               : refusal_text(home, "belongs to another account (" + owner + ")"));
  EXPECT_FALSE(r.registered);
  EXPECT_FALSE(r.key_folder_made);
  if (platform::host_is_windows()) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(home)) names.push_back(path_to_text(entry.path()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{path_to_text(home / ".bashrc"), path_to_text(home / "Documents"),
                                               path_to_text(home / "Documents" / "thesis.docx")}));
    EXPECT_EQ(testing::read_bytes(home / ".bashrc"), "PS1=lab");
    EXPECT_EQ(testing::read_bytes(home / "Documents" / "thesis.docx"), "chapter 1");
  } else {
    EXPECT_EQ(linux_listing(home), before);
  }
}

// What stands under the agent's names in a folder is of the agent's kind, or
// the install refuses before it registers anything or makes "logs": a
// folder where the agent keeps a file would fail every start of the service.
TEST(ServiceInstallRefuses, WhatIsNotOfTheAgentsKindUnderItsNames) {
  struct Case {
    const char* name;
    bool folder;  // made as a folder, else as a file
    std::string why;
  } cases[] = {
      {"queue.sqlite", true, "is a folder, not a file"},
      {"token.bin", true, "is a folder, not a file"},
      {"status.json", true, "is a folder, not a file"},
      {"agent.lock", true, "is a folder, not a file"},
      {"pending-enrolment.json", true, "is a folder, not a file"},
      {"queue.sqlite-wal", true, "is a folder, not a file"},
      {"config.tmp-write", true, "is a folder, not a file"},
      {"logs", false, "is a file, not a folder"},
  };
  for (const auto& c : cases) {
    testing::TempDir scratch("vi-e2e-kind", testing::private_scratch_root());
    const fs::path data = scratch / "data";
    fs::create_directories(data);
    if (c.folder) {
      fs::create_directories(data / c.name);
    } else {
      testing::write_bytes(data / c.name, "x");
    }
    Refusal r = refused_install(scratch.path(), data);
    SKIP_UNLESS_RUN(r);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, refusal_text(data, std::string("holds ") + c.name + ", which " + c.why)) << c.name;
    EXPECT_FALSE(r.registered) << c.name;
    EXPECT_FALSE(r.key_folder_made) << c.name;
    EXPECT_FALSE(fs::exists(data / "config.json")) << c.name;
    if (c.folder) {
      EXPECT_FALSE(fs::exists(data / "logs")) << c.name;
    }
  }
}

// Linux, as root, as a hostile user would try it: what another account
// planted on the way or inside is refused, and everything stays as it was
// (owners and modes compared before and after).
class ServiceInstallAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::host_is_windows()) GTEST_SKIP() << "owners, modes and symbolic links of Linux";
    if (!platform::running_as_superuser()) GTEST_SKIP() << "a service is installed by root";
  }

  static void own(const fs::path& p, int uid) {
    auto r = platform::run_process("/bin/chown",
                                   {"-h", std::to_string(uid) + ":" + std::to_string(uid), path_to_text(p)}, {});
    ASSERT_TRUE(r && r->exit_code == 0) << path_to_text(p);
  }
  static void mode(const fs::path& p, fs::perms perms) { fs::permissions(p, perms); }

  testing::TempDir scratch_{"vi-e2e-root", testing::private_scratch_root()};
};

// As user 1000: `ln -s /usr/local/sbin ~/vestrana-instrument`; root then
// installs into ~/vestrana-instrument. A tmpfs lies over /usr/local/sbin in
// the namespace, so that a faulty install changes nothing of the machine's.
TEST_F(ServiceInstallAsRoot, ALinkToASystemFolderIsNotFollowed) {
  const fs::path home = scratch_ / "home" / "labuser";
  fs::create_directories(home);
  own(home, 1000);
  const fs::path data = home / "vestrana-instrument";
  fs::create_directory_symlink("/usr/local/sbin", data);
  own(data, 1000);
  const std::string before = linux_listing(scratch_.path());
  Refusal r = refused_install(scratch_.path(), data,
                              {.before = "mount -t tmpfs -o mode=755 vi-sbin /usr/local/sbin",
                               .after = "stat -c '%u:%g %a' /usr/local/sbin; ls -A /usr/local/sbin",
                               .on_reload = ""});
  SKIP_UNLESS_RUN(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            refusal_text(data, "is reached through " + path_to_text(data) + ", a link that another account owns"));
  EXPECT_EQ(r.after, "0:0 755\n");
  EXPECT_FALSE(r.registered);
  EXPECT_FALSE(r.key_folder_made);
  EXPECT_EQ(linux_listing(scratch_.path()), before);
}

// `--data-dir /mnt` (or /media): a top-level folder, empty, is refused as
// README says. A tmpfs lies over it in the namespace.
TEST_F(ServiceInstallAsRoot, ATopLevelFolderIsRefused) {
  for (const char* top : {"/mnt", "/media"}) {
    if (!fs::is_directory(top)) continue;
    Refusal r = refused_install(scratch_.path(), top,
                                {.before = std::string("mount -t tmpfs -o mode=755 vi-top ") + top,
                                 .after = std::string("stat -c '%u:%g %a' ") + top + "; ls -A " + top,
                                 .on_reload = ""});
    SKIP_UNLESS_RUN(r);
    EXPECT_EQ(r.exit_code, 1) << top;
    EXPECT_EQ(r.err, refusal_text(top, "is a top-level folder of a drive or file system")) << top;
    EXPECT_EQ(r.after, "0:0 755\n") << top;
    EXPECT_FALSE(r.registered) << top;
  }
}

// While systemd reloads, the account that owns the folder the data folder
// lies in renames the data folder away and puts a link to a folder of
// root's in its place: the install stops, and root's folder stays as it was.
TEST_F(ServiceInstallAsRoot, AFolderSwappedDuringTheInstallIsNotTaken) {
  const int nobody = static_cast<int>(platform::account_ids("nobody").value_or(platform::AccountIds{65534, 65534}).uid);
  const fs::path account_home = scratch_ / "svc";
  fs::create_directories(account_home);
  own(account_home, nobody);
  const fs::path data = account_home / "data", victim = scratch_ / "victim";
  fs::create_directories(victim);
  mode(victim, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                   fs::perms::others_exec);
  testing::write_bytes(victim / "tool", "#!/bin/sh\n");
  const std::string before = linux_listing(victim);
  Refusal r =
      refused_install(scratch_.path(), data,
                      {.before = "",
                       .after = "",
                       .on_reload = "mv '" + path_to_text(data) + "' '" + path_to_text(account_home / "moved") +
                                    "' && ln -s '" + path_to_text(victim) + "' '" + path_to_text(data) +
                                    "' && chown -h " + std::to_string(nobody) + " '" + path_to_text(data) + "'"});
  SKIP_UNLESS_RUN(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: service created, but setting the data folder's permissions failed: " + path_to_text(data) +
                       " no longer names the folder that was checked\n");
  EXPECT_EQ(linux_listing(victim), before);
  EXPECT_TRUE(fs::is_symlink(data)) << "the stand-in did not swap the folder";
}

// A group id that no group on this machine has, found at run time.
int unused_group_id() {
  for (int id = 4242;; ++id) {
    auto found = platform::run_process("/usr/bin/getent", {"group", std::to_string(id)}, {});
    if (found && found->exit_code == 2) return id;
    if (!found || found->exit_code != 0) {
      ADD_FAILURE() << "getent group " << id << ": " << (found ? found->err : found.error().chain());
      return id;
    }
  }
}

// Every folder of the way that another account may rename entries in: a
// member of the group that may write /mnt/lab, or anyone where /mnt/pub is
// world-writable, could move the service's folder away and put his own in
// its place, with his server and a pending code. A tmpfs lies over /mnt in
// the namespace; the install is refused before anything changes there.
TEST_F(ServiceInstallAsRoot, AFolderOnTheWayThatOthersCanWriteIsRefused) {
  const std::string lab = std::to_string(unused_group_id());
  const std::string setup = "mount -t tmpfs -o mode=755 vi-mnt /mnt && mkdir /mnt/lab /mnt/pub /mnt/lab/old && chown 0:" +
                            lab + " /mnt/lab && chmod 2775 /mnt/lab && chmod 0777 /mnt/pub";
  const std::string listing = "find /mnt -printf '%P %U:%G %m\\n' | sort";
  const std::string untouched = " 0:0 755\nlab 0:" + lab + " 2775\nlab/old 0:0 755\npub 0:0 777\n";
  struct Case {
    fs::path data;
    std::string why;
  } cases[] = {
      {"/mnt/lab/vestrana", "lies in /mnt/lab, which can be written by the group " + lab},
      {"/mnt/lab/old", "lies in /mnt/lab, which can be written by the group " + lab},
      {"/mnt/pub/vestrana", "lies in /mnt/pub, which can be written by every account"},
      {"/mnt/pub/a/b/vestrana", "lies in /mnt/pub, which can be written by every account"},
  };
  for (const auto& c : cases) {
    testing::TempDir scratch("vi-e2e-way", testing::private_scratch_root());
    Refusal r = refused_install(scratch.path(), c.data, {.before = setup, .after = listing, .on_reload = ""});
    SKIP_UNLESS_RUN(r);
    EXPECT_EQ(r.exit_code, 1) << c.data;
    EXPECT_EQ(r.err, refusal_text(c.data, c.why)) << c.data;
    EXPECT_EQ(r.after, untouched) << c.data << ": nothing made";
    EXPECT_FALSE(r.registered) << c.data;
    EXPECT_FALSE(r.key_folder_made) << c.data;
  }
}

// /tmp is emptied at a restart, after which anyone may make the folder
// first: a folder directly in it is refused, made or not.
TEST_F(ServiceInstallAsRoot, AFolderDirectlyInTmpIsRefused) {
  const fs::path data = fs::path("/tmp") / ("vi-e2e-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                           "-" + std::to_string(unused_group_id()));
  for (const fs::path& folder : {data, data / "vestrana"}) {
    Refusal r = refused_install(scratch_.path(), folder);
    SKIP_UNLESS_RUN(r);
    EXPECT_EQ(r.exit_code, 1) << folder;
    EXPECT_EQ(r.err, folder == data ? refusal_text(data, "lies directly in /tmp, which every account can write")
                                    : refusal_text(folder, "lies in " + path_to_text(data) +
                                                               ", a folder directly in /tmp, which every account "
                                                               "can write"))
        << folder;
    EXPECT_FALSE(fs::exists(data)) << folder;
    EXPECT_FALSE(r.registered) << folder;
  }
}

// What the install makes passes its own rule and the service's: the data
// folder made in root's folder below a tmpfs at /mnt is handed to the
// account, and the service started from it by systemd's rules runs (and,
// not enrolled yet, reports its failure for a restart).
TEST_F(ServiceInstallAsRoot, TheDataFolderTheInstallMakesRunsTheService) {
  auto account = platform::account_ids("nobody");
  ASSERT_TRUE(account) << "no account nobody";
  const fs::path bin = scratch_ / "bin";
  fs::create_directories(bin);
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  fs::permissions(scratch_.path(), open);
  fs::permissions(bin, open);
  fs::copy_file(built_program("vestrana-instrument"), bin / "vestrana-instrument");
  fs::permissions(bin / "vestrana-instrument", open);
  auto bound = platform::bind_notify_socket(scratch_ / "notify");
  ASSERT_TRUE(bound) << bound.error().chain();
  fs::permissions(scratch_ / "notify", fs::perms::all);
  const fs::path data = "/mnt/svc/vestrana";
  const std::string service =
      "NOTIFY_SOCKET='" + path_to_text(scratch_ / "notify") + "' HOME=/nonexistent /usr/bin/setpriv --reuid=" +
      std::to_string(account->uid) + " --regid=" + std::to_string(account->gid) + " --clear-groups '" +
      path_to_text(bin / "vestrana-instrument") + "' service-run --data-dir " + path_to_text(data) +
      " 2>&1; echo \"exit $?\"; stat -c '%U %a' /mnt/svc " + path_to_text(data) + " " + path_to_text(data / "logs");
  Refusal r = refused_install(scratch_.path(), data,
                              {.before = "mount -t tmpfs -o mode=755 vi-mnt /mnt && mkdir -m 755 /mnt/svc",
                               .after = service,
                               .on_reload = ""});
  SKIP_UNLESS_RUN(r);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.registered);
  EXPECT_EQ(r.after,
            "error: this PC is not enrolled yet: run `vestrana-instrument enroll <code>` with a code from Settings > "
            "Instruments\nexit 1\nroot 755\nnobody 700\nnobody 700\n");
  EXPECT_EQ((*bound)->next(60s), "READY=1\nSTATUS=Running");
  EXPECT_EQ((*bound)->next(60s), "STOPPING=1\nSTATUS=Stopped");
}

// Another account's note in logs, a second name of another file under a
// log's name or the token's: refused, and they and their other names stay
// as they were.
TEST_F(ServiceInstallAsRoot, AnotherAccountsFilesAndSecondNamesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data, const fs::path& outside)> plant;
    std::string why;
  } cases[] = {
      {"another account's note in logs",
       [](const fs::path& data, const fs::path&) {
         testing::write_bytes(data / "logs" / "readme.txt", "notes");
         own(data / "logs" / "readme.txt", 1000);
         mode(data / "logs" / "readme.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::group_write | fs::perms::others_read);
       },
       "holds logs/readme.txt, which is not the agent's"},
      {"a log that is a second name of another file",
       [](const fs::path& data, const fs::path& outside) {
         testing::write_bytes(outside / "notes.txt", "someone's");
         mode(outside / "notes.txt",
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
         fs::create_hard_link(outside / "notes.txt", data / "logs" / "agent-2020-01-01.log");
       },
       "holds logs/agent-2020-01-01.log, which has other links"},
      {"a token that is a second name of a root-only file",
       [](const fs::path& data, const fs::path& outside) {
         testing::write_bytes(outside / "root-only", "secret");
         mode(outside / "root-only", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_hard_link(outside / "root-only", data / "token.bin");
       },
       "holds token.bin, which has other links"},
  };
  for (const auto& c : cases) {
    testing::TempDir scratch("vi-e2e-files", testing::private_scratch_root());
    const fs::path data = scratch / "data", outside = scratch / "outside";
    fs::create_directories(data / "logs");
    fs::create_directories(outside);
    c.plant(data, outside);
    const std::string before = linux_listing(scratch.path());
    Refusal r = refused_install(scratch.path(), data);
    SKIP_UNLESS_RUN(r);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.err, refusal_text(data, c.why)) << c.what;
    EXPECT_FALSE(r.registered) << c.what;
    EXPECT_FALSE(r.key_folder_made) << c.what;
    EXPECT_EQ(linux_listing(scratch.path()), before) << c.what;
  }
}

// What the service wrote into its daily logs: nothing before it made its
// logs folder. A folder that cannot be listed fails the test.
std::string logged(const fs::path& data) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "logs", ec)) all += testing::read_bytes(entry.path());
  if (ec && ec != std::errc::no_such_file_or_directory) {
    ADD_FAILURE() << "list " << path_to_text(data / "logs") << ": " << ec.message();
  }
  return all;
}

std::size_t heartbeats(const FakeServerProcess& server) {
  std::size_t n = 0;
  for (const auto& r : server.get("/fake/requests")) {
    n += r["method"] == "POST" && r["path"] == "/api/instrument/heartbeat" ? 1 : 0;
  }
  return n;
}

bool holds(const FakeServerProcess& server, const std::string& path, const std::string& bytes) {
  for (const json::Value& f : server.files()) {
    if (f["path"] == path) return f["size"] == bytes.size();
  }
  return false;
}

// systemd starts the program with `service-run` and NOTIFY_SOCKET; the agent
// is the real one, on an enrolled data folder.
class ServiceRunUnderSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::host_is_windows()) {
      GTEST_SKIP() << "systemd's notification protocol is Linux's; the Service Control Manager runs the agent in "
                      "the service tests under Wine";
    }
    ASSERT_FALSE(server_.url().empty()) << "the fake server did not start";
    auto bound = platform::bind_notify_socket(scratch_ / "notify");
    ASSERT_TRUE(bound) << bound.error().chain();
    socket_ = std::move(*bound);
    fs::create_directories(exports_);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{kTestKeyFileVar, path_to_text(scratch_ / "key" / "protect.key")},
            {"NOTIFY_SOCKET", path_to_text(scratch_ / "notify")}};
  }
  std::unique_ptr<AgentProcess> start() {
    return std::make_unique<AgentProcess>(std::vector<std::string>{"service-run", "--data-dir", path_to_text(data_)},
                                          env(), scratch_ / "service.out");
  }

  FakeServerProcess server_{{"--code", "SVC-1", "--name", "HPLC 2"}};
  testing::TempDir scratch_{"vi-e2e-service"};
  fs::path data_ = scratch_ / "data";
  fs::path exports_ = scratch_ / "exports";
  std::unique_ptr<platform::NotifySocket> socket_;
};

TEST_F(ServiceRunUnderSystemd, SigtermStopsTheRealAgentInOrderAndTheProcessExits0) {
  ASSERT_EQ(enrol_and_watch(data_, server_.url(), "SVC-1", exports_, env()), "");
  auto service = start();
  ASSERT_TRUE(service->started());
  EXPECT_EQ(socket_->next(120s), "READY=1\nSTATUS=Running");

  // The agent is at work: a file goes up, the first heartbeat is in.
  const std::string bytes = "sample,value\nA1,0.25\n";
  testing::write_bytes(scratch_ / "result.csv", bytes);
  fs::rename(scratch_ / "result.csv", exports_ / "result.csv");
  ASSERT_TRUE(testing::eventually([&] { return holds(server_, "result.csv", bytes); }, 180s)) << service->output();
  ASSERT_TRUE(testing::eventually([&] { return heartbeats(server_) >= 1; }, 180s)) << service->output();
  const std::size_t before = heartbeats(server_);

  EXPECT_EQ(service->request_stop_and_wait(), 0) << service->output();
  EXPECT_EQ(service->output(), "");  // a service writes to its logs only
  EXPECT_EQ(socket_->next(60s), "STOPPING=1\nSTATUS=Stopped");
  // The heartbeat's last report, sent while stopping (the interval is far
  // longer than this test).
  EXPECT_GT(heartbeats(server_), before);
  const std::string log = logged(data_);
  EXPECT_NE(log.find("agent starting"), std::string::npos) << log;
  EXPECT_NE(log.find("agent stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(ServiceRunUnderSystemd, AnAgentErrorExitsNonZeroSoSystemdRestartsIt) {
  // Not enrolled: the agent's first life fails.
  auto service = start();
  ASSERT_TRUE(service->started());
  EXPECT_EQ(socket_->next(120s), "READY=1\nSTATUS=Running");
  EXPECT_EQ(socket_->next(120s), "STOPPING=1\nSTATUS=Stopped");
  EXPECT_EQ(service->wait_for_exit(), 1);
  EXPECT_EQ(service->output(), "error: this PC is not enrolled yet: run `vestrana-instrument enroll <code>` with a code "
                               "from Settings > Instruments\n");
  EXPECT_NE(logged(data_).find("ERROR agent: this PC is not enrolled yet"), std::string::npos) << logged(data_);
}

// A service account as admins make them (useradd -r, adduser --system): no
// home of its own to keep the token's key in. The key goes to the account's
// folder in the system key folder, which `service install` makes as root;
// without that folder the pending code is kept, unsent. Run as `nobody`
// (home /nonexistent), with the system key folder moved into the test's
// scratch folder through the test-only variable (no test writes under
// /var/lib), and the program copied where the account can run it (the build
// tree may lie in root's home).
class ServiceRunAsSystemAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::host_is_windows()) GTEST_SKIP() << "systemd's accounts and notification protocol are Linux's";
    if (!platform::running_as_superuser()) GTEST_SKIP() << "starting the service as another account needs root";
    account_ = platform::account_ids("nobody");
    ASSERT_TRUE(account_) << "no account nobody";
    ASSERT_FALSE(server_.url().empty()) << "the fake server did not start";
    saved_keys_ = platform::system_key_folder();
    platform::set_system_key_folder(keys_);

    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    fs::permissions(scratch_.path(), open);
    fs::create_directories(scratch_ / "bin");
    fs::permissions(scratch_ / "bin", open);
    fs::copy_file(built_program("vestrana-instrument"), program_);
    fs::permissions(program_, open);

    // The data folder as `service install --enroll` leaves it: the settings
    // and the pending code, written as root, then handed to the account.
    auto deferred = run_agent_program(
        {"enroll", "SVC-1", "--defer", "--server", server_.url(), "--data-dir", path_to_text(data_)});
    ASSERT_EQ(deferred.exit_code, 0) << deferred.err;
    auto held = platform::walk_to_folder(data_, "nobody");
    ASSERT_TRUE(held) << held.error().chain();
    auto handed = platform::system_service_manager()->secure_data_dir(
        held->held, "nobody", {"config.json", "pending-enrolment.json", "logs"});
    ASSERT_TRUE(handed) << handed.error().chain();

    auto bound = platform::bind_notify_socket(scratch_ / "notify");
    ASSERT_TRUE(bound) << bound.error().chain();
    socket_ = std::move(*bound);
    fs::permissions(scratch_ / "notify", fs::perms::all);
  }

  void TearDown() override {
    if (!saved_keys_.empty()) platform::set_system_key_folder(saved_keys_);
  }

  // What `service install --account nobody` does for the key before it
  // changes anything else.
  void install_prepares_the_key_folder() {
    auto prepared = platform::system_service_manager()->prepare_account("nobody");
    ASSERT_TRUE(prepared) << prepared.error().chain();
  }

  // systemd starting the service as the account: `service-run` with
  // NOTIFY_SOCKET and the account's home in HOME; the exit code once it has
  // reported Running and then Stopped (after a SIGTERM when `stop`).
  int run_service(bool stop) {
    auto child = platform::spawn_process(
        "/usr/bin/setpriv",
        {"--reuid=" + std::to_string(account_->uid), "--regid=" + std::to_string(account_->gid), "--clear-groups",
         path_to_text(program_), "service-run", "--data-dir", path_to_text(data_)},
        {{"NOTIFY_SOCKET", path_to_text(scratch_ / "notify")},
         {"HOME", "/nonexistent"},
         {"VESTRANA_INSTRUMENT_DIR", ""},
         {"VESTRANA_INSTRUMENT_TEST_SYSTEM_KEY_FOLDER", path_to_text(keys_)}},
        scratch_ / "service.out");
    EXPECT_TRUE(child) << child.error().chain();
    if (!child) return -1;
    EXPECT_EQ(socket_->next(120s), "READY=1\nSTATUS=Running") << testing::read_bytes(scratch_ / "service.out");
    std::optional<int> ended;
    auto running = [&] {
      if (ended) return false;
      auto code = child->wait_for(0ms);
      if (code && !*code) return true;
      ended = code ? **code : -1;
      return false;
    };
    if (stop) {
      EXPECT_TRUE(testing::eventually(
          [&] { return count(logged(data_), "agent starting") > starts_ || !running(); }, 180s))
          << logged(data_);
      if (running()) {
        ++starts_;
        EXPECT_TRUE(child->request_stop());
      } else {
        ADD_FAILURE() << "the service ended before the agent started: " << logged(data_);
      }
    }
    EXPECT_EQ(socket_->next(180s), "STOPPING=1\nSTATUS=Stopped") << logged(data_);
    if (ended) return *ended;
    auto code = child->wait_for(180s);
    return code && *code ? **code : -1;
  }

  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::size_t enrol_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.get("/fake/requests")) n += r["path"] == "/api/instrument/enroll" ? 1 : 0;
    return n;
  }

  FakeServerProcess server_{{"--code", "SVC-1", "--name", "HPLC 2"}};
  testing::TempDir scratch_{"vi-e2e-account"};
  fs::path program_ = scratch_ / "bin" / "vestrana-instrument";
  fs::path data_ = scratch_ / "data";
  fs::path keys_ = scratch_ / ".vestrana-instrument-keys";
  fs::path key_ = keys_ / "nobody" / "protect.key";
  fs::path saved_keys_;
  std::optional<platform::AccountIds> account_;
  std::unique_ptr<platform::NotifySocket> socket_;
  std::size_t starts_ = 0;
};

TEST_F(ServiceRunAsSystemAccount, TheTokenIsStoredAndTheCodeSpentOnce) {
  install_prepares_the_key_folder();
  EXPECT_EQ(run_service(true), 0) << testing::read_bytes(scratch_ / "service.out");
  EXPECT_EQ(enrol_requests(), 1u);
  EXPECT_FALSE(fs::exists(data_ / "pending-enrolment.json"));
  EXPECT_TRUE(fs::exists(data_ / "token.bin"));
  EXPECT_TRUE(fs::exists(key_));
  EXPECT_EQ(count(logged(data_), "enrolled with the pending code"), 1u) << logged(data_);

  // The next start reads the token with the same key: no second exchange.
  EXPECT_EQ(run_service(true), 0) << testing::read_bytes(scratch_ / "service.out");
  EXPECT_EQ(enrol_requests(), 1u);
  EXPECT_EQ(logged(data_).find("ERROR"), std::string::npos) << logged(data_);
}

TEST_F(ServiceRunAsSystemAccount, AKeyPlaceThatCannotBeMadeKeepsTheCode) {
  // Without its folder the account cannot make its key: the first life ends
  // not enrolled, and the service stops with exit code 1 for a restart.
  EXPECT_EQ(run_service(false), 1) << testing::read_bytes(scratch_ / "service.out");
  const std::string log = logged(data_);
  EXPECT_NE(log.find("ERROR pending enrolment failed: could not encrypt the token with the key file " +
                     path_to_text(key_)),
            std::string::npos)
      << log;
  EXPECT_EQ(enrol_requests(), 0u);
  EXPECT_TRUE(fs::exists(data_ / "pending-enrolment.json"));
  EXPECT_FALSE(fs::exists(data_ / "token.bin"));

  // Once `service install` has made the folder, the same code goes through.
  install_prepares_the_key_folder();
  EXPECT_EQ(run_service(true), 0) << testing::read_bytes(scratch_ / "service.out");
  EXPECT_EQ(enrol_requests(), 1u);
  EXPECT_FALSE(fs::exists(data_ / "pending-enrolment.json"));
  EXPECT_TRUE(fs::exists(key_));
}

}  // namespace
}  // namespace vi::e2e
