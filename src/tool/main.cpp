#include "actions.h"

int main(int argc, char** argv) {
  return KivoLicenseTool::run(argc, argv);
}
