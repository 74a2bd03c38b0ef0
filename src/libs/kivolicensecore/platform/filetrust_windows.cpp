// Who may change a file on Windows: its owner (the security descriptor's)
// and whoever an allowing entry of its DACL grants a write right.
#include "kivolicensecore/platform/windowsapi.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "kivolicensecore/filetrust.h"
#include "kivolicensecore/platform/filetrust_p.h"
#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdministrators[] = "S-1-5-32-544";
// The owner of the system's own folders.
constexpr char kTrustedInstaller[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// Everyone, Users, Authenticated Users: the other users of the machine.
constexpr const char* kOtherUsers[] = {"S-1-1-0", "S-1-5-32-545", "S-1-5-11"};

// Rights that let a holder change an entry or what it holds.
constexpr DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// On a folder these two only add entries, which the adder then owns; like a
// sticky folder of root's, a system folder may grant them to everyone.
constexpr DWORD kAddEntryRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text))
    return std::string();
  const std::string result = narrowText(text);
  ::LocalFree(text);
  return result;
}

bool isSystemOwner(const std::string& sid) {
  return sid == kSystem || sid == kAdministrators || sid == kTrustedInstaller;
}

bool isOtherUsers(const std::string& sid) {
  for (const char* other : kOtherUsers) {
    if (sid == other)
      return true;
  }
  return false;
}

bool checkFailed(const std::string& path, unsigned long code, std::string& error) {
  setErrnoFromWindowsError(code);
  error = "Cannot check \"" + path + "\": " + lastSystemErrorMessage();
  return false;
}

// For an entry that was there a moment ago.
bool checkFailed(const std::string& path, unsigned long code, std::string& error, bool& vanished) {
  vanished = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return checkFailed(path, code, error);
}

// Whether an entry of `dacl` that applies to this object grants one of the
// other users a right in `rights`. No DACL grants everyone everything.
bool othersMay(PACL dacl, DWORD rights) {
  if (dacl == nullptr)
    return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry))
      continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & rights) != 0 &&
        isOtherUsers(sidText(const_cast<DWORD*>(&allowed->SidStart))))
      return true;
  }
  return false;
}

// The owner of `path` and whether the other users may use one of `rights`
// (without the rights to add entries when `addingIsFine` and it is a folder
// owned by the system).
bool readSecurity(const std::string& path, bool addingIsFine, std::string& owner, bool& othersWrite,
                  std::string& error, bool& vanished) {
  PSID ownerSid = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(widePath(path).c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &ownerSid, nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS)
    return checkFailed(path, rc, error, vanished);
  owner = sidText(ownerSid);
  DWORD rights = kChangeRights;
  if (addingIsFine && isSystemOwner(owner) && isDirectory(path))
    rights &= ~kAddEntryRights;
  othersWrite = othersMay(dacl, rights);
  ::LocalFree(descriptor);
  return true;
}

bool trustedEntry(const std::string& path, std::string& error, bool& vanished) {
  std::string owner;
  bool othersWrite = false;
  if (!readSecurity(path, true, owner, othersWrite, error, vanished))
    return false;
  const bool systemOwned = isSystemOwner(owner);
  if (owner.empty() || (owner != currentUser() && !systemOwned)) {
    error = "\"" + path + "\" is owned by user " + (owner.empty() ? "(unknown)" : owner);
    return false;
  }
  if (othersWrite) {
    error = "\"" + path + "\" may be written by other users";
    return false;
  }
  return true;
}

// `path` itself or the nearest folder above it that exists, made absolute
// with links resolved.
bool nearestExisting(const std::string& path, std::string& existing, std::string& error,
                     bool& vanished) {
  std::wstring current = widePath(path);
  std::vector<wchar_t> full(32768);
  if (::GetFullPathNameW(current.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr) ==
      0)
    return checkFailed(path, ::GetLastError(), error);
  current = full.data();
  while (::GetFileAttributesW(current.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND && code != ERROR_DIRECTORY &&
        code != ERROR_INVALID_NAME)
      return checkFailed(narrowText(current), code, error);
    while (!current.empty() && (current.back() == L'\\' || current.back() == L'/'))
      current.pop_back();
    const size_t slash = current.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
      return checkFailed(path, ERROR_PATH_NOT_FOUND, error);
    current.resize(slash + 1);
  }
  HANDLE handle = ::CreateFileW(current.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return checkFailed(narrowText(current), ::GetLastError(), error, vanished);
  const DWORD length =
      ::GetFinalPathNameByHandleW(handle, full.data(), static_cast<DWORD>(full.size()), 0);
  const DWORD code = ::GetLastError();
  ::CloseHandle(handle);
  if (length == 0 || length >= full.size())
    return checkFailed(narrowText(current), code, error);
  std::wstring resolved(full.data(), length);
  // "\\?\C:\..." back to "C:\..."; a "\\?\UNC\" share keeps its prefix.
  if (resolved.compare(0, 4, L"\\\\?\\") == 0 && resolved.compare(4, 4, L"UNC\\") != 0)
    resolved.erase(0, 4);
  existing = narrowText(resolved);
  return true;
}

}  // namespace

bool checkTrustedPathOnce(const std::string& path, std::string& error, bool& vanished) {
  vanished = false;
  std::string existing;
  if (!nearestExisting(path, existing, error, vanished))
    return false;
  // Below something that is not a folder nothing can be put, by anyone.
  if (!fileExists(path) && !isDirectory(existing))
    return true;
  // From the top down ("C:\", "C:\Users", ...), so that the folder that gives
  // others the power is named rather than something below it.
  std::vector<std::string> chain;
  const size_t root = existing.find('\\');
  if (root == std::string::npos) {
    chain.push_back(existing);
  } else {
    chain.push_back(existing.substr(0, root + 1));
    for (size_t slash = existing.find('\\', root + 1); slash != std::string::npos;
         slash = existing.find('\\', slash + 1)) {
      chain.push_back(existing.substr(0, slash));
    }
    if (existing.size() > root + 1 && existing.back() != '\\')
      chain.push_back(existing);
  }
  for (const std::string& entry : chain) {
    if (!trustedEntry(entry, error, vanished))
      return false;
  }
  return true;
}

bool onlyAdministratorsMayChange(const std::string& path, std::string& error) {
  std::string owner;
  bool othersWrite = false;
  bool vanished = false;
  if (!readSecurity(path, false, owner, othersWrite, error, vanished))
    return false;
  if (!isSystemOwner(owner)) {
    error = "\"" + path + "\" is owned by user " + (owner.empty() ? "(unknown)" : owner) +
            ", not SYSTEM or the Administrators";
    return false;
  }
  if (othersWrite) {
    error = "\"" + path + "\" may be written by users other than the Administrators";
    return false;
  }
  return true;
}

}  // namespace KivoLicenseCore
