#include "kivolicensecore/platform/windowsapi.h"

#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/sharedlibrary.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

// Searched beside the program first, where the installer puts its DLLs, and
// in the system folder; never in the working directory.
SharedLibrary::SharedLibrary(const char* name) : name_(name) {
  handle_ = ::LoadLibraryExW(widePath(name_).c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (handle_ == nullptr) {
    setErrnoFromWindowsError(::GetLastError());
    error_ = "Cannot load " + name_ + ": " + lastSystemErrorMessage();
  }
}

void* SharedLibrary::address(const char* symbol) {
  if (handle_ == nullptr)
    return nullptr;
  void* found = reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), symbol));
  if (found == nullptr)
    error_ = "Cannot load " + name_ + ": it lacks " + symbol;
  return found;
}

}  // namespace KivoLicenseCore
