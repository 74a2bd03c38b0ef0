#include "actions.h"
#include "kivolicensecore/programarguments.h"

int main(int argc, char** argv) {
  KivoLicenseCore::ProgramArguments arguments(argc, argv);
  return KivoLicenseTool::run(arguments.count(), arguments.values());
}
