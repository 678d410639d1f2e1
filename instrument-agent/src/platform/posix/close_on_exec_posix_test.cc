// Every descriptor of the program is close-on-exec from the moment it is
// made, sockets included: a program that something other than our launcher
// starts (a library's helper, a shell) keeps none of them. libcurl makes its
// sockets without the flag, and so does the server library of the tests'
// fake server for the connections it accepts.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "platform/http.h"
#include "testing/eventually.h"
#include "testing/fake_server.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The inodes of this process's TCP sockets whose local or remote port is `port`.
std::set<std::string> sockets_on_port(int port) {
  std::set<std::string> inodes;
  std::istringstream table(testing::read_bytes("/proc/self/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    auto port_of = [](const std::string& address) {
      const auto colon = address.find(':');
      return colon == std::string::npos ? -1 : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
    };
    if (port_of(local) == port || port_of(remote) == port) inodes.insert(inode);
  }
  return inodes;
}

// The open flags of descriptor `fd`, as /proc shows them (octal).
long open_flags(const std::string& fd) {
  std::istringstream info(testing::read_bytes("/proc/self/fdinfo/" + fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.starts_with("flags:")) return std::strtol(line.c_str() + 6, nullptr, 8);
  }
  return -1;
}

TEST(CloseOnExec, BothEndsOfAConnection) {
  std::optional<testing::FakeServer> running(std::in_place);
  testing::FakeServer& server = *running;
  // The answer waits, so that both ends stay open while they are looked at;
  // the server's end lets it go when the server stops.
  testing::ScriptedAnswer slow = testing::ScriptedAnswer::json(200, "{}");
  slow.delay = 300s;
  server.script("GET", "/slow", slow);
  HttpClientOptions options;
  options.connect_timeout = 30s;
  auto client = make_http_client(options);
  ASSERT_TRUE(client);
  HttpRequest request;
  request.url = server.base_url() + "/slow";
  request.timeout = 300s;
  auto answered = std::async(std::launch::async, [&] { return (*client)->send(request); });
  ASSERT_TRUE(testing::eventually([&] { return server.request_count() == 1; }, 120s));

  const std::set<std::string> inodes = sockets_on_port(server.port());
  std::string seen;
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!target.starts_with("socket:[") || !inodes.contains(target.substr(8, target.size() - 9))) continue;
    ++sockets;
    const std::string fd = entry.path().filename().string();
    seen += fd + " " + target + "\n";
    EXPECT_NE(open_flags(fd) & O_CLOEXEC, 0) << "descriptor " << fd << " (" << target << ") is inherited by programs";
  }
  // The server's listening socket and the two ends of the connection.
  EXPECT_GE(sockets, 3) << seen;
  running.reset();  // releases the answer
  answered.wait();
}

}  // namespace
}  // namespace vi::platform
