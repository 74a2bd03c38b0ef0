/*
 * Sends the tool's text to standard output and decides the status the process ends with. Lines and
 * prompts go through printable() before the write, while the fixed help text is written as it
 * stands. Each way out here passes its status through exitStatus(), so output lost earlier turns a
 * success into a failure. fatal() and printHelp() leave through std::exit(), which does not unwind
 * the stack: destructors of their callers' local objects do not run.
 */
#include "output.h"

#include <cstdlib>

#include "buildinfo.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/standardstreams.h"
#include "kivolicensecore/toolversion.h"

namespace KivoLicenseTool {

namespace {

// Much of what is printed comes from the service or the license server;
// none of it may steer the terminal. A CR directly before a line feed is
// the line end of a sender on Windows: the line feed alone stands for it,
// and the write gives it this system's line end.
std::string printable(const std::string& text) {
  // Only a CR with a line feed right behind it is dropped. "a\r\nb" becomes "a\nb", "a\rb" keeps
  // its CR for the escaping below, and of "\r\r\n" the first CR stays and is escaped. The bounds
  // test comes before text[i + 1], so a CR at the very end is kept too.
  std::string lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n')
      lines += text[i];
  }
  return KivoLicenseCore::escapeControlCharacters(lines);
}

}  // namespace

void printLine(const std::string& text) {
  // The line feed is added before the filtering, so a text that already ends in a CR, such as
  // "done\r", comes out as a plain line and not with an escape at its end.
  KivoLicenseCore::writeStandardOutput(printable(text + '\n'));
}

void printPrompt(const std::string& text) {
  // With no line feed added, a CR at the end of a prompt is printed as an escape.
  KivoLicenseCore::writeStandardOutput(printable(text));
}

int exitStatus(int status) {
  return KivoLicenseCore::exitStatusAfterOutput(status, "kivolicensetool");
}

void fatal(const std::string& message) {
  // The message is written before exitStatus() runs, so that losing the message itself is noticed
  // as well.
  if (!message.empty())
    printLine(message);
  // exit() rather than _exit(): static destructors close the log file.
  std::exit(exitStatus(1));
}

void printHelp() {
  // A literal with nothing foreign in it, so it needs no pass through printable().
  KivoLicenseCore::writeStandardOutput(
      "Usage:\n"
      "     kivolicensetool <Action> [params]\n"
      "   Where 'Action' is:\n"
      "     -h or --help                     : Prints out the tool's help text\n"
      "     -v or --version                  : Prints out kivolicensetool version\n"
      "     -S or --serverversion            : Prints out License Server version\n"
      "     -D or --daemonversion            : Prints out the License Service (daemon) version\n"
      "     -l or --login                    : Login with your Kivo Account for cloud usage\n"
      "     -r or --reservations             : Prints out the list of active reservations\n"
      "     -c or --clear-reservations       : Releases license reservations for the current "
      "user\n"
      "     --settings                       : Set or get settings values\n"
      "     --get-server-address             : Get address of the license server\n"
      "     --set-server-address <URL>       : Set address of the license server\n"
      "     --migrate-settings <src> <keys>  : Migrate License Service settings from the input "
      "file <src>.\n"
      "                                          Optional <keys> can be given as comma "
      "separated list of keys\n"
      "                                          which will be force updated even if the "
      "current License Service\n"
      "                                          contains the given settings.\n"
      "     --show-terms-and-conditions      : Shows the terms and conditions of the service\n"
      "     --accept-terms-and-conditions    : Accepts the terms and conditions of the service\n"
      "     --status [--json]                : Shows why the tool works or not (--json: as JSON)\n"
      "     --logout                         : Removes the stored Kivo Account token\n"
      "   Example:\n"
      "     > kivolicensetool --daemonversion                         : Prints out a daemon "
      "version number\n"
      "     > kivolicensetool --settings set request_timeout 60 Y     : Update the "
      "request_timeout value\n"
      "     > kivolicensetool --settings get request_timeout          : Prints out the "
      "request_timeout value\n");
  // Help that could not be written ends with 1, not 0.
  std::exit(exitStatus(0));
}

void printVersion() {
  // A std::string as the first operand makes each + join text; two string literals could not be
  // added.
  printLine(std::string("kivolicensetool v") + KivoLicenseCore::kToolVersion +
            " - Copyright (c) Kivo. Licensed under the Apache License, Version 2.0.");
  printLine(std::string("From revision: ") + kBuildRevision);
  printLine(std::string("Build date: ") + kBuildDate);
}

}  // namespace KivoLicenseTool
