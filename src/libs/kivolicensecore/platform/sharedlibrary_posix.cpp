/*
 * Opens a library by name with dlopen and looks up symbols in it; a failed load leaves the handle
 * null, and later lookups then return null and keep the load's error text.
 */
#include <dlfcn.h>

#include "kivolicensecore/sharedlibrary.h"

namespace KivoLicenseCore {

SharedLibrary::SharedLibrary(const char* name) : name_(name) {
  handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();
    error_ = "Cannot load " + name_ + ": " + (reason != nullptr ? reason : "unknown error");
  }
}

void* SharedLibrary::address(const char* symbol) {
  if (handle_ == nullptr)
    return nullptr;
  void* found = ::dlsym(handle_, symbol);
  if (found == nullptr)
    error_ = "Cannot load " + name_ + ": it lacks " + symbol;
  return found;
}

}  // namespace KivoLicenseCore
