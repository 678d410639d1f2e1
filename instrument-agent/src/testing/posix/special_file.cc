#include "testing/special_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace vi::testing {

namespace {

std::optional<std::string> try_make(const std::filesystem::path& path, NotAFile kind) {
  switch (kind) {
    case NotAFile::Folder: {
      std::error_code ec;
      if (!std::filesystem::create_directory(path, ec)) return "mkdir: " + ec.message();
      return std::nullopt;
    }
    case NotAFile::Fifo:
      if (::mkfifo(path.c_str(), 0666) != 0) return std::string("mkfifo: ") + std::strerror(errno);
      return std::nullopt;
    case NotAFile::Socket: {
      // A socket's address holds about a hundred bytes: a longer path is
      // reached through the descriptor of its folder.
      std::string target = path.native();
      int folder = -1;
      if (target.size() >= sizeof(sockaddr_un::sun_path)) {
        const std::filesystem::path parent = path.parent_path();
        folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return std::string("open the folder: ") + std::strerror(errno);
        target = "/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().native();
      }
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (target.size() >= sizeof address.sun_path) {
        if (folder >= 0) ::close(folder);
        return "the path is too long for a socket";
      }
      std::memcpy(address.sun_path, target.c_str(), target.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        if (folder >= 0) ::close(folder);
        return std::string("socket: ") + std::strerror(errno);
      }
      // The socket's file stays when the socket closes.
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      const int error = errno;
      ::close(fd);
      if (folder >= 0) ::close(folder);
      if (!bound) return std::string("bind: ") + std::strerror(error);
      return std::nullopt;
    }
  }
  return "unknown kind";
}

}  // namespace

// Linux has every kind: a failure is the test's.
std::optional<std::string> make_not_a_file(const std::filesystem::path& path, NotAFile kind) {
  std::optional<std::string> failed = try_make(path, kind);
  if (failed) ADD_FAILURE() << "make a " << name_of(kind) << " at " << path.string() << ": " << *failed;
  return failed;
}

void release_fifo(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // A writer let go so writes into a FIFO that nobody reads: that must not
  // end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // Read-write: neither end waits for the other on Linux.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace vi::testing
