/*
 * Declares the commands that print the terms and store the user's decision.
 */
#ifndef KIVOLICENSETOOL_TERMSCOMMANDS_H_
#define KIVOLICENSETOOL_TERMSCOMMANDS_H_

namespace KivoLicenseTool {

bool showTermsAndConditions();
bool acceptTermsAndConditions();

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_TERMSCOMMANDS_H_
