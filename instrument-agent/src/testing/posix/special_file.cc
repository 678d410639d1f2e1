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
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path.native().size() >= sizeof address.sun_path) return "the path is too long for a socket";
      std::memcpy(address.sun_path, path.c_str(), path.native().size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return std::string("socket: ") + std::strerror(errno);
      // The socket's file stays when the socket closes.
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      const int error = errno;
      ::close(fd);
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
