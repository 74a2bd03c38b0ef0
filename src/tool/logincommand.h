#ifndef KIVOLICENSETOOL_LOGINCOMMAND_H_
#define KIVOLICENSETOOL_LOGINCOMMAND_H_

namespace KivoLicenseTool {

// Prompts for email and password, logs in and writes the account file.
// Returns only on success; every failure ends the process through fatal().
void loginCommand();

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_LOGINCOMMAND_H_
