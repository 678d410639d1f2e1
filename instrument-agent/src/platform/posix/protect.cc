#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os_error.h"

namespace vi::platform {
namespace {

constexpr std::string_view kEncryptMessage = "DPAPI could not encrypt the token";
constexpr std::string_view kDecryptMessage =
    "DPAPI could not decrypt the token (it belongs to another Windows account, or this account's keys changed)";

constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// OpenSSL counts in int.
constexpr size_t kMaxSize = 1u << 30;

using Key = std::array<unsigned char, kKeySize>;

// Wipes the key from memory when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

std::mutex g_key_file_mutex;
std::filesystem::path g_key_file_override;

// The account's home folder from the password database. $HOME is not used
// while the account has an entry: it follows the environment (sudo, a service
// manager), not the account, and the key must belong to the account.
Result<std::filesystem::path> home_folder() {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  // An account without an entry (a container's bare uid) has only $HOME.
  if (rc == 0 && found == nullptr) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::filesystem::path(home);
    return fail(os_error(ENOENT));
  }
  return fail(os_error(rc != 0 ? rc : ENOENT));
}

Result<std::filesystem::path> key_file() {
  {
    std::lock_guard lock(g_key_file_mutex);
    if (!g_key_file_override.empty()) return g_key_file_override;
  }
  auto home = home_folder();
  if (!home) return fail(home.error());
  return *home / ".local" / "share" / "vestrana-instrument" / "protect.key";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly one key; a file of another size is damaged.
Result<void> read_key(const std::filesystem::path& path, Key& key) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(last_os_error());
  std::array<unsigned char, kKeySize + 1> buf{};
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bool ok = got == kKeySize;
  if (ok) std::copy_n(buf.begin(), kKeySize, key.begin());
  OPENSSL_cleanse(buf.data(), buf.size());
  if (!ok) return fail(os_error(EBADMSG));
  return {};
}

// Creates every missing folder down to `dir`, owner-only.
Result<void> make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error(ENOTDIR));
  }
  if (errno != ENOENT) return fail(last_os_error());
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = make_private_dirs(dir.parent_path());
    if (!parent) return parent;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
  return {};
}

Result<void> write_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Creates the key file with a fresh key, complete or not at all: the key is
// written to a private temporary file and hard-linked to its name, which
// fails when another process got there first; that process's key then wins.
Result<void> create_key(const std::filesystem::path& path, Key& key) {
  auto dirs = make_private_dirs(path.parent_path());
  if (!dirs) return dirs;
  Key fresh{};
  std::array<unsigned char, 8> suffix{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1 ||
      RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) {
    return fail(os_error(EIO));
  }
  std::string name = path.filename().string() + ".";
  for (unsigned char c : suffix) name += "0123456789abcdef"[c >> 4], name += "0123456789abcdef"[c & 15];
  std::filesystem::path temp = path.parent_path() / (name + ".tmp");

  Result<void> result;
  {
    Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      OPENSSL_cleanse(fresh.data(), fresh.size());
      return fail(last_os_error());
    }
    result = write_all(fd.get(), fresh.data(), fresh.size());
    if (result && fsync(fd.get()) != 0) result = fail(last_os_error());
  }
  if (result) {
    if (link(temp.c_str(), path.c_str()) == 0) {
      key = fresh;
    } else if (errno == EEXIST) {
      result = read_key(path, key);
    } else {
      result = fail(last_os_error());
    }
  }
  unlink(temp.c_str());
  OPENSSL_cleanse(fresh.data(), fresh.size());
  if (result) {
    // make the new name durable along with the key
    Fd dir(open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
  }
  return result;
}

Result<void> load_key(Key& key, bool create) {
  auto path = key_file();
  if (!path) return fail(path.error());
  auto loaded = read_key(*path, key);
  if (loaded || !create || loaded.error().os_code() != ENOENT) return loaded;
  return create_key(*path, key);
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> dpapi_protect(std::string_view data, std::string_view entropy) {
  auto failed = [](const Error& e) { return fail(e.context(std::string(kEncryptMessage))); };
  if (data.size() > kMaxSize || entropy.size() > kMaxSize) return failed(os_error(EINVAL));
  KeyHolder key;
  if (auto loaded = load_key(key.key, true); !loaded) return failed(loaded.error());

  std::string blob(1 + kNonceSize + data.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kVersion;
  unsigned char* nonce = out + 1;
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + data.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return failed(os_error(EIO));

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(entropy), static_cast<int>(entropy.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &len, bytes(data), static_cast<int>(data.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return failed(os_error(EIO));
  return blob;
}

Result<std::string> dpapi_unprotect(std::string_view blob, std::string_view entropy) {
  auto failed = [](const Error& e) { return fail(e.context(std::string(kDecryptMessage))); };
  if (blob.size() > kMaxSize || entropy.size() > kMaxSize) return failed(os_error(EINVAL));
  if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(blob[0]) != kVersion) {
    return failed(os_error(EBADMSG));
  }
  KeyHolder key;
  if (auto loaded = load_key(key.key, false); !loaded) return failed(loaded.error());

  const unsigned char* nonce = bytes(blob) + 1;
  std::string_view body = blob.substr(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(bytes(blob) + blob.size() - kTagSize, kTagSize, tag.begin());

  std::string data(body.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(data.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(entropy), static_cast<int>(entropy.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, bytes(body), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(data.data(), data.size());
    return failed(os_error(EBADMSG));
  }
  return data;
}

void set_protect_key_file(std::filesystem::path path) {
  std::lock_guard lock(g_key_file_mutex);
  g_key_file_override = std::move(path);
}

std::optional<std::filesystem::path> protect_key_file() {
  auto path = key_file();
  if (!path) return std::nullopt;
  return *path;
}

}  // namespace vi::platform
