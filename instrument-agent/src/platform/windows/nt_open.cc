#include "platform/windows/nt_open.h"

namespace vi::platform {

Handle nt_open(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
               PSECURITY_DESCRIPTOR descriptor, NTSTATUS& status) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.data());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, descriptor);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  status = NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  return status < 0 ? Handle() : Handle(h);
}

}  // namespace vi::platform
