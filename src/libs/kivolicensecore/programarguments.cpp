/*
 * Keeps the argument strings and a null-terminated array of pointers into them, as argv is laid
 * out.
 */
#include "kivolicensecore/programarguments.h"

namespace KivoLicenseCore {

ProgramArguments::ProgramArguments(int argc, char** argv) : arguments_(utf8Arguments(argc, argv)) {
  // By reference, since pointers into copies would dangle.
  for (std::string& argument : arguments_)
    pointers_.push_back(argument.data());
  pointers_.push_back(nullptr);
}

}  // namespace KivoLicenseCore
