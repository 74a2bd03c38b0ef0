#ifndef KIVOLICENSECORE_PLATFORM_UTILS_WINDOWS_P_H_
#define KIVOLICENSECORE_PLATFORM_UTILS_WINDOWS_P_H_

// What the utils_*_windows.cpp files share among themselves. Private to
// them: the other _windows.cpp files take windowssupport.h.
#include "kivolicensecore/platform/windowsapi.h"

#include <memory>
#include <string>

namespace KivoLicenseCore {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
      ::CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

inline bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// A reparse point (a symbolic link or junction) at `path`.
bool isReparsePoint(const std::wstring& path);

// SECURITY_ATTRIBUTES for an object only the user (and SYSTEM and the
// Administrators) may use; owns the descriptor.
class PrivateSecurity {
 public:
  PrivateSecurity();
  ~PrivateSecurity();
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  bool valid() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_PLATFORM_UTILS_WINDOWS_P_H_
