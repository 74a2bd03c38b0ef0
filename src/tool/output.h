#ifndef KIVOLICENSETOOL_OUTPUT_H_
#define KIVOLICENSETOOL_OUTPUT_H_

#include <string>

// Everything the tool prints goes to standard output, one flushed line at a
// time, on the same stream the logger echoes to. A CR directly before a
// line feed ends the line like the line feed alone; other control
// characters than line feed and tab are printed as escapes
// (escapeControlCharacters), on a terminal and in a pipe alike.
namespace KivoLicenseTool {

// Writes `text` and "\n", then flushes.
void printLine(const std::string& text);
// Writes `text` without a line end and flushes, for prompts.
void printPrompt(const std::string& text);
// The status the tool ends with after choosing `status`: 1 when output was
// lost on the way (a full disk, a closed pipe), said on standard error.
int exitStatus(int status);
// Prints `message` (nothing when empty) and ends the process with status 1.
[[noreturn]] void fatal(const std::string& message);
// Prints the usage text and ends the process with status 0.
[[noreturn]] void printHelp();
void printVersion();

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_OUTPUT_H_
