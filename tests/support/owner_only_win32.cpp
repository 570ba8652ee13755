/*
 * Reads the file's access list, turns it into its SDDL text and searches that for entries of broad
 * groups. If either system call fails, the answer is false.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "platform/wide_win32.hpp"
#include "support/owner_only.hpp"

namespace quenmar::test {

bool owner_only(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(quenmar::widen(path).c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS)
    return false;
  wchar_t* text = nullptr;
  // A null list means no access control at all, so it counts as open to others.
  const bool ok =
      dacl && ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
                  descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  std::wstring sddl = ok && text ? text : L"";
  if (text) ::LocalFree(text);
  ::LocalFree(descriptor);
  // An entry's text ends with its account: WD is everyone, BU the built-in users, AU authenticated
  // users.
  return ok && sddl.find(L";;;WD)") == std::wstring::npos &&
         sddl.find(L";;;BU)") == std::wstring::npos && sddl.find(L";;;AU)") == std::wstring::npos;
}

}  // namespace quenmar::test
