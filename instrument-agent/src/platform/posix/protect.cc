#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "platform/os_error.h"
#include "platform/os_words.h"
#include "platform/posix/fd.h"
#include "platform/posix/key_place.h"
#include "platform/posix/trust.h"

namespace vi::platform {
namespace {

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
std::filesystem::path g_system_key_folder_override;

// An account as the password database has it.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::filesystem::path home;  // empty when it has none that is absolute
};

// The account of `uid`, or of `name` when given; none when it has no entry.
Result<std::optional<Account>> find_account(uid_t uid, const std::string* name) {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  for (;;) {
    rc = name != nullptr ? getpwnam_r(name->c_str(), &entry, buf.data(), buf.size(), &found)
                         : getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    if (rc != ERANGE || buf.size() >= (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return fail(os_error(rc));
  if (found == nullptr) return std::optional<Account>();
  Account account{found->pw_uid, found->pw_gid, found->pw_name != nullptr ? found->pw_name : "", {}};
  if (found->pw_dir != nullptr && found->pw_dir[0] == '/') account.home = found->pw_dir;
  return std::optional<Account>(std::move(account));
}

std::filesystem::path home_key_file(const std::filesystem::path& home) {
  return home / ".local" / "share" / "vestrana-instrument" / "protect.key";
}

// The account's key file in the system key folder; none for a name that
// cannot be one folder's name.
std::optional<std::filesystem::path> system_key_file(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  return system_key_folder() / name / "protect.key";
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<KeyPlace> key_place() {
  {
    std::lock_guard lock(g_key_file_mutex);
    if (!g_key_file_override.empty()) return KeyPlace{g_key_file_override, true};
  }
  const uid_t uid = ::geteuid();
  VI_ASSIGN(account, find_account(uid, nullptr));
  std::filesystem::path home;
  std::optional<std::filesystem::path> system_key;
  if (account) {
    // The account's home from the password database. $HOME is not used: it
    // follows the environment (sudo, a service manager), not the account, and
    // the key must belong to the account.
    home = account->home;
    system_key = system_key_file(account->name);
  } else if (const char* from_env = std::getenv("HOME"); from_env != nullptr && from_env[0] == '/') {
    // An account without an entry (a container's bare uid) has only $HOME.
    home = from_env;
  }
  std::optional<std::filesystem::path> home_key;
  if (!home.empty()) home_key = home_key_file(home);
  auto place = choose_key_place(home_key, home_can_hold_key(home, uid), system_key);
  if (!place) return fail(os_error(ENOENT));
  return *place;
}

}  // namespace

bool home_can_hold_key(const std::filesystem::path& home, uid_t uid) {
  if (home.empty()) return false;
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & S_IWUSR) == 0) {
    return false;
  }
  // A read-only file system shows to this account and to root alone (root
  // passes every permission check, so only that one is left for it).
  if (uid != ::geteuid() && ::geteuid() != 0) return true;
  return ::access(home.c_str(), W_OK) == 0;
}

std::optional<KeyPlace> choose_key_place(const std::optional<std::filesystem::path>& home_key, bool home_can_hold,
                                         const std::optional<std::filesystem::path>& system_key) {
  if (home_key && entry_exists(*home_key)) return KeyPlace{*home_key, true};
  if (system_key && entry_exists(*system_key)) return KeyPlace{*system_key, false};
  if (home_key && home_can_hold) return KeyPlace{*home_key, true};
  if (system_key) return KeyPlace{*system_key, false};
  if (home_key) return KeyPlace{*home_key, true};
  return std::nullopt;
}

namespace {

// Refused, naming the entry, when another account may write the key file or
// its folder: whoever may write either may read the key it puts there, or
// take the account's away.
Result<void> check_key_entry(const std::filesystem::path& path, int fd) {
  const TrustedAccounts trusted = trusted_accounts({});
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  auto untrusted = [](const std::filesystem::path& entry, Outsider outsider) {
    std::string message = path_to_text(entry) + " " + outsider_words(outsider);
    return Error::with_payload(std::move(message), UntrustedPath(std::move(outsider)));
  };
  if (auto outsider = outsider_of(fd, st, trusted, Judged::File)) return fail(untrusted(path, std::move(*outsider)));
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  VI_ASSIGN(folder_outsider_found, folder_outsider(folder, trusted, Judged::OwnFolder));
  if (folder_outsider_found) return fail(untrusted(folder, std::move(*folder_outsider_found)));
  return {};
}

// Reads exactly one key; a file of another size is damaged.
Result<void> read_key(const std::filesystem::path& path, Key& key) {
  VI_ASSIGN(fd, open_regular(path, O_RDONLY));
  VI_TRY(check_key_entry(path, fd.get()));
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
    VI_TRY(make_private_dirs(dir.parent_path()));
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
  return {};
}

// Creates the key file with a fresh key, complete or not at all: the key is
// written to a private temporary file and hard-linked to its name, which
// fails when another process got there first; that process's key then wins.
Result<void> create_key(const KeyPlace& place, Key& key) {
  const std::filesystem::path& path = place.file;
  if (place.make_folders) {
    VI_TRY(make_private_dirs(path.parent_path()));
  }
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
      Error e = last_os_error();
      OPENSSL_cleanse(fresh.data(), fresh.size());
      if (!place.make_folders && e.os_code() == ENOENT) {
        return fail(e.context("the account has no home of its own that can hold the key, and its key folder " +
                              path_to_text(path.parent_path()) +
                              " is missing (`vestrana-instrument service install`, run as root, makes it)"));
      }
      return fail(e);
    }
    result = write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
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

Result<void> load_key(const KeyPlace& place, Key& key, bool create) {
  auto loaded = read_key(place.file, key);
  if (loaded || !create || loaded.error().os_code() != ENOENT) return loaded;
  return create_key(place, key);
}

// The running account's key, made when `create` and it has none. Errors
// carry `message_of` the key file (the place where it was looked for).
Result<void> account_key(Key& key, bool create, std::string (*message_of)(OsWords, const std::filesystem::path&)) {
  auto place = key_place();
  if (!place) return fail(place.error().context(message_of(OsWords::posix, {})));
  if (auto loaded = load_key(*place, key, create); !loaded) {
    return fail(loaded.error().context(message_of(OsWords::posix, place->file)));
  }
  return {};
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> dpapi_protect(std::string_view data, std::string_view entropy) {
  if (data.size() > kMaxSize || entropy.size() > kMaxSize) {
    return fail(os_error(EINVAL).context(protect_failed_text(OsWords::posix, protect_key_file().value_or(""))));
  }
  KeyHolder key;
  VI_TRY(account_key(key.key, true, protect_failed_text));
  auto failed = [](const Error& e) {
    return fail(e.context(protect_failed_text(OsWords::posix, protect_key_file().value_or(""))));
  };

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
  auto failed = [](const Error& e) {
    return fail(e.context(unprotect_failed_text(OsWords::posix, protect_key_file().value_or(""))));
  };
  if (blob.size() > kMaxSize || entropy.size() > kMaxSize) return failed(os_error(EINVAL));
  if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(blob[0]) != kVersion) {
    return failed(os_error(EBADMSG));
  }
  KeyHolder key;
  VI_TRY(account_key(key.key, false, unprotect_failed_text));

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

Result<void> check_protection() {
  KeyHolder key;
  return account_key(key.key, true, protect_failed_text);
}

void set_protect_key_file(std::filesystem::path path) {
  std::lock_guard lock(g_key_file_mutex);
  g_key_file_override = std::move(path);
}

std::optional<std::filesystem::path> protect_key_file() {
  auto place = key_place();
  if (!place) return std::nullopt;
  return place->file;
}

std::filesystem::path system_key_folder() {
  std::lock_guard lock(g_key_file_mutex);
  if (!g_system_key_folder_override.empty()) return g_system_key_folder_override;
  return std::filesystem::path(std::string(kSystemKeyFolder));
}

void set_system_key_folder(std::filesystem::path folder) {
  std::lock_guard lock(g_key_file_mutex);
  g_system_key_folder_override = std::move(folder);
}

Result<void> prepare_key_place(std::string_view account_name) {
  const std::string name(account_name);
  auto account = find_account(0, &name);
  if (!account) return fail(account.error().context("look up the user " + name));
  if (!*account) return fail("there is no user " + name + " on this computer");
  const Account& user = **account;
  std::optional<std::filesystem::path> home_key;
  if (!user.home.empty()) home_key = home_key_file(user.home);
  std::optional<std::filesystem::path> system_key = system_key_file(user.name);
  const bool home_can_hold = home_can_hold_key(user.home, user.uid);
  auto place = choose_key_place(home_key, home_can_hold, system_key);
  // A key that exists, or a home that can hold one, needs nothing.
  if (place && (entry_exists(place->file) || (place->file == home_key && home_can_hold))) return {};
  if (!system_key) return fail("the user name " + name + " cannot name a key folder");

  const std::filesystem::path folder = system_key_folder();
  const std::filesystem::path own = system_key->parent_path();
  auto failed = [&](const std::filesystem::path& made) {
    return fail(last_os_error().context("make the key folder " + path_to_text(made) + " for " + name));
  };
  // Only root writes here; the accounts may only pass through to their own.
  bool made_folder = ::mkdir(folder.c_str(), 0711) == 0;
  if (!made_folder && errno != EEXIST) return failed(folder);
  Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) return failed(folder);
  if (made_folder && ::fchmod(top.get(), 0711) != 0) return failed(folder);  // whatever the umask left
  if (::mkdirat(top.get(), user.name.c_str(), 0700) != 0 && errno != EEXIST) return failed(own);
  // Never through a link: the account's folder is the account's alone.
  Fd mine(::openat(top.get(), user.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (mine.get() < 0) return failed(own);
  if (::fchown(mine.get(), user.uid, user.gid) != 0 || ::fchmod(mine.get(), 0700) != 0) return failed(own);
  return {};
}

}  // namespace vi::platform
