#ifndef KIVOLICENSECORE_UTILS_H_
#define KIVOLICENSECORE_UTILS_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Stateless platform and text helpers. Every function may be called from any
// thread. Failures are reported through the result and, where noted, one log
// line with the tag "utils"; nothing throws.
namespace KivoLicenseCore {

// ---- Paths and files. "/" and "\" both separate path components.

// The separator of the paths this system prints: "/" on POSIX, "\" on
// Windows. The paths the programs make use it, so that a printed path
// reads as the system's own.
extern const char kPathSeparator[];

// $XDG_CONFIG_HOME (when absolute), else $HOME/.config, else the password
// database's home + "/.config", else $APPDATA, else empty. No trailing "/".
std::string appDataDir();
// True for an existing file or directory.
bool fileExists(const std::string& path);
// Creates every missing directory along `path`: mode 0700 on POSIX; on
// Windows the parent's inherited access list (in the user's profile: the
// user, SYSTEM and the Administrators), since one call also makes the shared
// folders below ProgramData. Pieces are trimmed. True also for an empty
// path. Stops at the first failure.
bool createDirectories(const std::string& path);
// The path before its last separator; the whole path when it has none.
std::string parentDirectory(const std::string& path);
// The last component without its last extension: "a/b.tar.gz" -> "b.tar".
std::string fileStem(const std::string& path);
// The last component: "a/b.ini" -> "b.ini".
std::string fileName(const std::string& path);
// Logs WARNING "No file %s found to delete" when missing; false then, and
// false without a message when the removal fails.
bool deleteFile(const std::string& path);
// Removes the file `path`; false without a message when it cannot.
bool removeFile(const std::string& path);
// One entry of a directory listing; "." and ".." are not listed.
struct DirectoryEntry {
  std::string name;
  // A regular file itself, not a link to one.
  bool regularFile = false;
  std::time_t modified = 0;
};
// The entries of `directory`; false (entries untouched) when it cannot be
// read. Entries that vanish while listed are left out.
bool listDirectory(const std::string& directory, std::vector<DirectoryEntry>& entries);
// Creates `path` empty and readable by the user alone when it does not
// exist; an existing file is left alone. False when it cannot be created.
bool createPrivateFile(const std::string& path);
// `text` with the line ends of text files on this system: unchanged on
// POSIX; on Windows every "\n" not already after "\r" becomes "\r\n".
std::string toNativeLineEnds(const std::string& text);
// True for a path that names the same file from any working directory: one
// starting with "/" on POSIX; a drive with a separator, a UNC path or a
// rooted path on Windows.
bool isAbsolutePath(const std::string& path);
// Largest file that readRegularFile accepts; far above any real settings file.
constexpr size_t kMaxReadFileSize = 1024 * 1024;
// The one reader of settings, registry, migration and service files: reads
// the regular file `path` whole without ever waiting (a FIFO, device, socket
// or directory is refused at once) and refuses a file over kMaxReadFileSize
// bytes instead of cutting it. False, `bytes` untouched, with `error` holding
// the reason (the system's text, "not a regular file" or "larger than 1048576
// bytes"), without the path and without logging.
bool readRegularFile(const std::string& path, std::string& bytes, std::string& error);
// readRegularFile, then every line, also a last one without line end, comes
// back followed by "\n". False (text untouched, no message) on failure.
bool readTextFile(const std::string& path, std::string& text);
// readRegularFile that logs ERROR "Error opening file: %s" when the file is
// missing or cannot be opened, "Error reading file: %s" when it is refused or
// a read fails, each with the reason.
bool readFileRaw(const std::string& path, std::string& bytes);
// Writes `text` and one "\n", truncating or appending. Logs ERROR
// "Failed to write data in file %s" on failure (reportWriteFailure()).
bool writeFile(const std::string& path, const std::string& text, bool append);
// Logs ERROR "Failed to write data in file <path>" with the tag "utils".
void reportWriteFailure(const std::string& path);
// Writes all of `content` to `fd`, resuming short writes and retrying after
// signals. False with errno set on failure.
bool writeAll(int fd, const std::string& content);
// Opens the log file `path` for appending, created private to the user when
// new (an existing file keeps its mode). Never waits. A symbolic link there
// is refused: -1 with errno ELOOP; so is anything but a regular file (a
// FIFO, a device): -1 with errno ENXIO. -1 with errno set on any other
// failure. The caller owns the descriptor.
int openLogFileForAppend(const std::string& path);
// Replaces `path` with exactly `content` in one atomic rename of a flushed and
// synced temporary file beside it (named by temporaryFileNameFor). An
// existing file keeps its permission bits; a new file gets `newFileMode`, or
// the umask's default when it is -1.
// `forceMode` applies `newFileMode` also to an existing file. Without
// `durable` nothing is synced: for a file that only lives as long as its
// writer, whom a crash of the machine ends too. On failure the
// original file is untouched, the temporary file removed, and `error`
// names the step and the path.
bool writeFileAtomically(const std::string& path, const std::string& content, std::string& error,
                         int newFileMode = -1, bool forceMode = false, bool durable = true);
// What stands between a file's name and the UUID in the names of the
// temporary files written beside it.
inline constexpr char kTemporaryFileInfix[] = ".tmp-";
// A new name for a temporary file beside `path`: "<path>.tmp-<uuid>", unique
// so that two writers of one file never share one.
std::string temporaryFileNameFor(const std::string& path);
// Whether `name` is such a name ("<file>.tmp-xxxxxxxx-xxxx-xxxx-xxxx-
// xxxxxxxxxxxx", hexadecimal digits of either case); then `target` is
// "<file>", otherwise it is left as it was.
bool temporaryFileTarget(const std::string& name, std::string& target);
// The mode of the files that belong to one user: the service's port,
// settings, registry and account files.
constexpr int kPrivateFileMode = 0600;

// ---- Text.

// UTF-16 to UTF-8. Null gives "". Invalid input logs ERROR
// "Unable to convert wchar_t * to std::string" and gives "".
std::string toUtf8(const char16_t* wide);
std::string toUtf8(const std::u16string& wide);
// UTF-8 to UTF-16. Null gives an empty text. Invalid input logs ERROR
// "Unable to convert char * to std::wstring" and gives an empty text.
std::u16string toWide(const char* text);
std::u16string toWide(const std::string& text);
// True when `text` is well-formed UTF-8 (no overlong form, surrogate or
// truncated sequence); "" is. Logs nothing, so a refused text is never
// quoted in the log.
bool isValidUtf8(const std::string& text);
// Text from a file another program wrote, as UTF-8: valid UTF-8 comes back
// unchanged. Other text is taken as the system's legacy encoding: on
// Windows the ANSI code page, converted to UTF-8; POSIX files have none,
// so there the bytes come back unchanged.
std::string legacyTextToUtf8(const std::string& text);
// ASCII lower-casing only.
std::string toLower(const std::string& text);
// White space: blank, \t, \n, \v, \f, \r.
void trimRight(std::string& text);
void trim(std::string& text);
// Splits at `delimiter`; pieces are trimmed, empty pieces kept, a trailing
// delimiter adds no piece, "" gives no piece.
std::vector<std::string> split(const std::string& text, char delimiter);
// Removes one trailing "/".
std::string removeTrailingSlash(const std::string& text);
// What parseInt accepts as a decimal number.
enum class IntSyntax {
  // Like std::stoi: leading white space, sign, digits, the rest ignored.
  Prefix,
  // An optional sign and digits, nothing else (no white space).
  WholeDecimal,
  // Digits only: no sign, no white space, nothing else.
  Digits,
};
// False, `value` untouched and nothing logged, when `text` does not have the
// syntax or the number is out of the 32-bit range.
bool parseInt(const std::string& text, int32_t& value, IntSyntax syntax = IntSyntax::Prefix);
// parseInt that logs ERROR "Unable to convert '%s' to an int" and gives 0
// on failure.
int32_t toInt(const std::string& text, IntSyntax syntax = IntSyntax::Prefix);
// Two lower-case hexadecimal digits per byte.
std::string toHex(const unsigned char* bytes, size_t size);

// ---- System information.

// KIVOLICD_CLIENT_USERNAME when set and not empty, else the effective user's
// name. False (name empty) when neither is available.
bool userName(std::string& name);
std::string hostName();
std::string osName();
// "x86_64", "arm64", "x86", "arm"; anything else "N/A" and ERROR
// "Unknown architecture".
std::string architecture();
int hostWordSize();
uint32_t processId();
// The text of the current errno; "" when errno is 0. Call it right after
// the failing call, on the same thread.
std::string lastSystemErrorMessage();
// True when standard output is not a terminal.
bool isOutputRedirected();
// The C runtime's descriptor of standard error.
constexpr int kStandardErrorFd = 2;
// True when the C runtime's descriptor `fd` is a terminal (a console on
// Windows).
bool isTerminal(int fd);
// Erases the line the cursor of the terminal at `fd` stands on and moves the
// cursor to its start. False with errno set when the write fails.
bool eraseTerminalLine(int fd);

// ---- Identifiers, processes and time.

// A random version 4 UUID, lower-case 8-4-4-4-12.
std::string createUuid();
// Starts `program` with `arguments` (no shell), detached in a new session,
// with standard streams on /dev/null and no other inherited descriptor; not
// waited for. Logs ERROR "Failed to create process %s: %s" on failure.
bool startProcess(const std::string& program, const std::vector<std::string>& arguments);
// What a starter that watches its child (ChildProcess) passes to and gets
// back from startProcess.
struct ChildStart {
  // In: a file for the child's standard error, created private or emptied;
  // "" for /dev/null. Opening it never waits, and only a regular file is
  // used (anything else: one WARNING). Out: "" when that file could not be
  // opened (the child then writes to /dev/null).
  std::string errorLogPath;
  // Out: the started child, left to the caller to watch or reap.
  uint32_t processId = 0;
};
// startProcess with the standard error and the process id of `child`.
bool startProcess(const std::string& program, const std::vector<std::string>& arguments,
                  ChildStart& child);
void sleepMs(uint32_t milliseconds);
void sleepSeconds(uint32_t seconds);
std::time_t currentTime();
// Local time formatted with a strftime pattern; the result fits 63 bytes.
std::string formatTime(std::time_t time, const char* pattern);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_UTILS_H_
