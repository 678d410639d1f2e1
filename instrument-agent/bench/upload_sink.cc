// An HTTP/1.1 sink for upload benchmarks: it answers every instrument upload
// call as the client expects and throws request bodies away with as little
// CPU as the kernel allows, so that a benchmark against it measures the
// client and not the server (the in-tree fake server hashes and keeps every
// byte, and spends several times the client's CPU doing so).
//
//   upload_sink [part-size-in-bytes]    (default 8 MiB)
//
// Listens on 127.0.0.1 at a free port and prints "port N" on standard output
// once it accepts connections; runs until it is killed. Answers:
//   PUT  /api/instrument/upload              an upload record
//   POST /api/instrument/upload/multipart    create: a multipartId and the part size;
//                                            complete: an upload record; abort: {}
//   PUT  /api/instrument/upload/multipart    {"etag": ...}
//   GET  /api/instrument/upload/multipart    {"parts": []}
//   GET  /sink/stored                        {"stored": N}, the uploads answered as stored so
//                                            far (single uploads and multipart completions)
//   anything else                            {}
// Connections are kept alive for any number of requests, TCP_NODELAY is set,
// "Expect: 100-continue" is honoured and the answer goes out in one write.
//
// Linux only (benchmarks are not built for Windows): it talks to the socket
// API directly, which the program's own code leaves to src/platform/.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::uint64_t g_part_size = 8u << 20;
std::atomic<std::uint64_t> g_next_id{1};
std::atomic<std::uint64_t> g_stored{0};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool name_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower(line[i]) != name[i]) return false;
  }
  return true;
}

std::string_view value_of(std::string_view line) {
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The value of a query parameter (raw, not decoded; the calls send plain
// digits and ids).
std::string_view param(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return {};
}

std::string answer_for(std::string_view method, std::string_view target, std::string_view body) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api/instrument/upload" && method == "PUT") {
    ++g_stored;
    return R"({"upload":{"versionId":"v1","status":"stored"},"replayed":false})";
  }
  if (path == "/sink/stored" && method == "GET") return R"({"stored":)" + std::to_string(g_stored.load()) + "}";
  if (path == "/api/instrument/upload/multipart") {
    if (method == "PUT") return R"({"etag":"\"e)" + std::string(param(target, "partNumber")) + R"(\""})";
    if (method == "GET") return R"({"parts":[]})";
    if (body.find(R"("action":"create")") != std::string_view::npos) {
      return R"({"multipartId":"m)" + std::to_string(g_next_id++) + R"(","partSize":)" + std::to_string(g_part_size) +
             "}";
    }
    if (body.find(R"("action":"complete")") != std::string_view::npos) {
      ++g_stored;
      return R"({"upload":{"versionId":"v1","status":"stored"},"replayed":false})";
    }
  }
  return "{}";
}

// Serves one connection until the client closes it or sends something this
// sink does not understand.
void serve(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  char buffer[64 * 1024];
  for (;;) {
    // The request line and headers.
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 1 << 20) return ::close(fd), void();
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ::close(fd), void();
      in.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = in.substr(0, end);
    in.erase(0, end + 4);

    std::string_view rest = head;
    const std::string_view request_line = rest.substr(0, rest.find("\r\n"));
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return ::close(fd), void();
    const std::string method(request_line.substr(0, sp1));
    const std::string target(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::uint64_t length = 0;
    bool expect_continue = false, close_after = false, chunked = false;
    while (rest.find("\r\n") != std::string_view::npos) {
      rest.remove_prefix(rest.find("\r\n") + 2);
      const std::string_view line = rest.substr(0, rest.find("\r\n"));
      if (name_is(line, "content-length")) length = std::strtoull(std::string(value_of(line)).c_str(), nullptr, 10);
      if (name_is(line, "expect")) expect_continue = value_of(line) == "100-continue";
      if (name_is(line, "connection")) close_after = value_of(line) == "close";
      if (name_is(line, "transfer-encoding")) chunked = true;
    }
    if (chunked) {
      send_all(fd, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return ::close(fd), void();
    }
    if (expect_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return ::close(fd), void();

    // The body: JSON bodies are kept to find their action, file bytes are
    // dropped inside the kernel (MSG_TRUNC on TCP copies nothing out).
    const bool keep = method == "POST";
    std::string body;
    const std::uint64_t buffered = std::min<std::uint64_t>(length, in.size());
    if (keep) body.assign(in, 0, buffered);
    in.erase(0, buffered);
    std::uint64_t remaining = length - buffered;
    while (remaining > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, keep ? sizeof buffer : 1u << 30));
      const ssize_t n = keep ? ::recv(fd, buffer, want, 0) : ::recv(fd, nullptr, want, MSG_TRUNC);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ::close(fd), void();
      if (keep) body.append(buffer, static_cast<std::size_t>(n));
      remaining -= static_cast<std::uint64_t>(n);
    }

    const std::string answer = answer_for(method, target, body);
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer.size()) + "\r\n" + (close_after ? "Connection: close\r\n" : "") +
                            "\r\n" + answer;
    if (!send_all(fd, out) || close_after) return ::close(fd), void();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_part_size = std::strtoull(argv[1], nullptr, 10);
  if (g_part_size == 0) {
    std::fprintf(stderr, "usage: upload_sink [part-size-in-bytes]\n");
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("upload_sink");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("upload_sink: accept");
      return 1;
    }
    std::thread(serve, fd).detach();
  }
}
