/*
 * Passes the command line to run() and makes its result the process's exit status.
 */
#include "actions.h"
#include "kivolicensecore/programarguments.h"
#include "output.h"

int main(int argc, char** argv) {
  KivoLicenseCore::ProgramArguments arguments(argc, argv);
  return KivoLicenseTool::exitStatus(KivoLicenseTool::run(arguments.count(), arguments.values()));
}
