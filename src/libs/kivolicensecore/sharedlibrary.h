#ifndef KIVOLICENSECORE_SHAREDLIBRARY_H_
#define KIVOLICENSECORE_SHAREDLIBRARY_H_

#include <string>

namespace KivoLicenseCore {

// A shared library opened at run time, for dependencies whose start-up cost
// only the operations that use them should pay. The library stays loaded
// until the process ends (libraries such as OpenSSL register exit handlers).
// Resolving is safe from several threads once the object is constructed.
class SharedLibrary {
 public:
  // Opens `name` (a soname such as "libcurl.so.4") with all symbols bound now.
  explicit SharedLibrary(const char* name);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // Why opening or the last failed resolve failed; "" while all is well.
  const std::string& error() const { return error_; }

  // Sets `function` to the symbol's address; false (and error()) when the
  // library is not loaded or lacks the symbol.
  template <typename Function>
  bool resolve(const char* symbol, Function& function) {
    function = reinterpret_cast<Function>(address(symbol));
    return function != nullptr;
  }

 private:
  void* address(const char* symbol);

  std::string name_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_SHAREDLIBRARY_H_
