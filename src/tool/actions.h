#ifndef KIVOLICENSETOOL_ACTIONS_H_
#define KIVOLICENSETOOL_ACTIONS_H_

namespace KivoLicenseTool {

// Configures the logger, runs the action named by argv[1] and returns the
// exit status. Missing or unknown actions and bad arguments end the process
// through fatal().
int run(int argc, char** argv);

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_ACTIONS_H_
