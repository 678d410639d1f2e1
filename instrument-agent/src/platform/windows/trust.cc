#include "platform/windows/trust.h"

#include <cstring>
#include <vector>

#include "base/text.h"
#include "platform/os_error.h"
#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/regular_file.h"

// After <windows.h>, with its settings.
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

namespace vi::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The system's own accounts: the local system, the Administrators and the
// account that owns the system's files.
constexpr const char* kSystemAccounts[] = {
    "S-1-5-18",
    "S-1-5-32-544",
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
};

std::string text_of(const std::wstring& wide) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

void add(TrustedAccounts& trusted, std::string sid) {
  if (!sid.empty() && !trusted.contains(sid)) trusted.ids.push_back(std::move(sid));
}

void add_token_accounts(TrustedAccounts& trusted) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  Handle held(token);
  for (TOKEN_INFORMATION_CLASS what : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, what, buffer.data(), size, &size)) continue;
    PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    add(trusted, sid_text(sid));
  }
}

// The identifier of a service's virtual account ("NT SERVICE\name"): S-1-5-80
// followed by the SHA-1 of the service's name in upper case (UTF-16), as
// five numbers; the system gives it whether or not the service exists now.
std::string service_sid(std::wstring name) {
  CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0) return {};
  unsigned char digest[20] = {};
  NTSTATUS hashed = BCryptHash(algorithm, nullptr, 0, reinterpret_cast<PUCHAR>(name.data()),
                               static_cast<ULONG>(name.size() * sizeof(wchar_t)), digest, sizeof digest);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (hashed != 0) return {};
  DWORD parts[5];
  std::memcpy(parts, digest, sizeof parts);
  std::string sid = "S-1-5-80";
  for (DWORD part : parts) sid += "-" + std::to_string(part);
  return sid;
}

struct LocalMemory {
  void* p = nullptr;
  ~LocalMemory() {
    if (p != nullptr) LocalFree(p);
  }
};

}  // namespace

std::string sid_text(PSID sid) {
  if (sid == nullptr) return {};
  LocalMemory text;
  wchar_t* wide = nullptr;
  if (!ConvertSidToStringSidW(sid, &wide)) return {};
  text.p = wide;
  return text_of(wide);
}

std::string account_name(const std::string& sid) {
  const std::u16string text = utf8_to_utf16(sid);
  const std::wstring wide(text.begin(), text.end());
  PSID binary = nullptr;
  if (!ConvertStringSidToSidW(wide.c_str(), &binary)) return sid;
  LocalMemory held{binary};
  std::wstring name(256, L'\0');
  std::wstring domain(256, L'\0');
  DWORD name_size = static_cast<DWORD>(name.size());
  DWORD domain_size = static_cast<DWORD>(domain.size());
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, binary, name.data(), &name_size, domain.data(), &domain_size, &use)) return sid;
  name.resize(name_size);
  domain.resize(domain_size);
  return text_of(domain.empty() ? name : domain + L"\\" + name);
}

TrustedAccounts trusted_accounts(std::string_view also) {
  TrustedAccounts trusted;
  for (const char* sid : kSystemAccounts) add(trusted, sid);
  add_token_accounts(trusted);
  if (!also.empty()) add(trusted, account_sid(also));
  return trusted;
}

std::string account_sid(std::string_view account) {
  const std::u16string text = utf8_to_utf16(account);
  const std::wstring name(text.begin(), text.end());
  std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
  DWORD sid_size = static_cast<DWORD>(sid.size());
  std::wstring domain(256, L'\0');
  DWORD domain_size = static_cast<DWORD>(domain.size());
  SID_NAME_USE use;
  if (LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use)) {
    return sid_text(sid.data());
  }
  constexpr std::wstring_view kServices = L"NT SERVICE\\";
  if (name.size() > kServices.size() &&
      CompareStringOrdinal(name.data(), static_cast<int>(kServices.size()), kServices.data(),
                           static_cast<int>(kServices.size()), TRUE) == CSTR_EQUAL) {
    return service_sid(name.substr(kServices.size()));
  }
  return {};
}

std::string own_account_sid() {
  TrustedAccounts own;
  add_token_accounts(own);
  return own.ids.empty() ? std::string() : own.ids.front();
}

std::string private_rules_text(const std::string& sid, PrivateRules::Rights rights) {
  // Modify: everything but changing the rules and the owner. Read: reading
  // data, attributes and rules, listing and passing through.
  const char* granted = rights == PrivateRules::Rights::Full     ? "FA"
                        : rights == PrivateRules::Rights::Modify ? "0x1301bf"
                                                                 : "0x1200a9";
  std::string text = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!sid.empty()) text += std::string("(A;OICI;") + granted + ";;;" + sid + ")";
  return text;
}

Result<PrivateRules> PrivateRules::make(const std::string& sid, Rights rights) {
  const std::u16string text = utf8_to_utf16(private_rules_text(sid, rights));
  const std::wstring wide(text.begin(), text.end());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail(last_os_error());
  }
  return PrivateRules(descriptor);
}

PrivateRules::~PrivateRules() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

Result<AccessRules> access_rules_of(HANDLE h) {
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                     nullptr, &list, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return fail(os_error(static_cast<int>(code)));
  LocalMemory held{descriptor};
  AccessRules out;
  out.owner = sid_text(owner);
  if (list == nullptr) return out;
  out.rules.emplace();
  for (DWORD i = 0; i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) return fail(last_os_error());
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    AccessRule rule;
    rule.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    // The plain and the conditional (callback) allowing rules share one
    // layout; object rules belong to directory objects, not files.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
      rule.mask = allowed->Mask;
      rule.sid = sid_text(const_cast<DWORD*>(&allowed->SidStart));
    } else {
      rule.allow = false;
    }
    out.rules->push_back(std::move(rule));
  }
  return out;
}

std::optional<Outsider> outsider_of(HANDLE h, Judged judged, const TrustedAccounts& trusted) {
  return outsider_in(access_rules_of(h), judged, trusted);
}

std::optional<Outsider> outsider_in(const Result<AccessRules>& rules, Judged judged, const TrustedAccounts& trusted) {
  if (!rules) return Outsider{Outsider::Kind::Owner, "an account that cannot be read"};
  auto outsider = rules_outsider(*rules, judged, trusted);
  if (outsider && !outsider->name.empty()) outsider->name = account_name(outsider->name);
  if (outsider && outsider->kind == Outsider::Kind::Owner && outsider->name.empty()) outsider->name = "no account";
  return outsider;
}

bool owned_by_another(HANDLE h, const TrustedAccounts& trusted) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor) !=
      ERROR_SUCCESS) {
    return true;
  }
  LocalMemory held{descriptor};
  return !trusted.contains(sid_text(owner));
}

Result<std::string> read_trusted_file(const std::filesystem::path& path, const TrustedAccounts& trusted) {
  VI_ASSIGN(file, open_regular(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  if (auto outsider = outsider_of(file.get(), Judged::File, trusted)) {
    std::string message = path_to_text(path) + " " + outsider_words(*outsider);
    return fail(Error::with_payload(std::move(message), UntrustedPath(std::move(*outsider))));
  }
  return read_all(file.get());
}

Result<std::optional<Outsider>> folder_outsider(const std::filesystem::path& path, const TrustedAccounts& trusted,
                                                Judged judged) {
  // Only the rules are read: no right to list the folder is needed.
  Handle folder(CreateFileW(native_path(path).c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) return fail(last_os_error());
  return outsider_of(folder.get(), judged, trusted);
}

}  // namespace vi::platform
