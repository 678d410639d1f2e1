/*
 * Binds a Unix datagram socket at a path in the file system and hands it out as a NotifySocket
 * whose next() waits a bounded time for one datagram. bind_notify_socket builds the address,
 * creates and binds the socket, and closes the descriptor itself if the bind fails. From then on
 * UnixNotifySocket owns the descriptor, and on destruction it closes it and removes the socket's
 * name.
 */
#include "platform/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

namespace vi::platform {
namespace {

class UnixNotifySocket final : public NotifySocket {
 public:
  UnixNotifySocket(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~UnixNotifySocket() override {
    ::close(fd_);
    (void)::unlink(path_.c_str());  // best effort: the socket's name in a folder of its own
  }

  // One deadline is fixed up front, so a retry after EINTR waits only for the time that is left. A
  // remainder below zero is clamped to 0, so poll then returns at once. Yields nullopt on timeout
  // or error, else the bytes of one datagram, cut at 4096.
  std::optional<std::string> next(std::chrono::milliseconds bound) override {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 1) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      return std::string(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

Result<std::unique_ptr<NotifySocket>> bind_notify_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path must keep room for the terminating NUL. The address is zeroed, so copying at most
  // size-1 bytes leaves it terminated.
  if (text.size() >= sizeof address.sun_path) return fail(os_error(ENAMETOOLONG).context("bind " + text));
  std::copy(text.begin(), text.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error().context("socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The error is taken before close, which could otherwise change errno.
    Error error = last_os_error().context("bind " + text);
    ::close(fd);
    return fail(std::move(error));
  }
  return std::unique_ptr<NotifySocket>(std::make_unique<UnixNotifySocket>(fd, path));
}

}  // namespace vi::platform
