#include "support/platform.h"

#include "kivolicensecore/platform/windowsapi.h"

#include <winioctl.h>
#include <winsock2.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/socketio.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace KivoTest {

using KivoLicenseCore::NativeSocket;
using KivoLicenseCore::UniqueSocket;
using KivoLicenseCore::widePath;

namespace {

// GetTempPathW ends its result with a backslash, which would double the one that starts
// "\kivotest-".
std::string withoutTrailingSeparator(std::string path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/'))
    path.pop_back();
  return path;
}

bool isLicenseService(HANDLE process) {
  wchar_t name[MAX_PATH * 2];
  // Goes in as the buffer's capacity and comes back as the length without the terminator, which is
  // why the string below is built from it.
  DWORD size = MAX_PATH * 2;
  if (!::QueryFullProcessImageNameW(process, 0, name, &size))
    return false;
  return std::wstring(name, size).find(L"kivolicd") != std::wstring::npos;
}

// The SID of this process's user, in `buffer`.
PSID currentUserSid(std::vector<char>& buffer) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return nullptr;
  // The first call is expected to fail; it just reports how many bytes the variable-length user
  // record needs.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  const bool read = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  ::CloseHandle(token);
  // The SID lies inside buffer, so the result is valid while the caller keeps that vector alive
  // and unchanged.
  return read ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  // When the SID cannot be built, nothing matches it.
  return ::CreateWellKnownSid(type, nullptr, buffer, &size) && ::EqualSid(sid, buffer);
}

std::string daclText(PSECURITY_DESCRIPTOR descriptor) {
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "(unreadable)";
  }
  // The call allocated text, so it is copied before LocalFree.
  const std::string result = KivoLicenseCore::narrowText(text);
  ::LocalFree(text);
  return result;
}

}  // namespace

bool bindLoopbackOnly(UniqueSocket& socket, uint16_t& port) {
  std::string error;
  // Winsock has to be started before a socket can be opened.
  if (!KivoLicenseCore::initializeSockets(error))
    return false;
  socket = KivoLicenseCore::openTcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // As the port is still 0, bind picks a free one and getsockname reports it.
  if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  port = ntohs(address.sin_port);
  return true;
}

bool startListening(NativeSocket socket, int backlog) {
  return ::listen(socket, backlog) == 0;
}

// _wputenv_s changes the C runtime's copy, which getenv reads, and the
// process environment, which children inherit.
void setEnvironment(const std::string& name, const std::string& value) {
  ::_wputenv_s(widePath(name).c_str(), widePath(value).c_str());
}

// An empty value makes _wputenv_s remove the variable.
void unsetEnvironment(const std::string& name) {
  ::_wputenv_s(widePath(name).c_str(), L"");
}

// Private as a home in the user's profile is: only the user, SYSTEM and the
// Administrators, inherited by what is created inside.
std::string makeTemporaryDirectory() {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
  // A length above MAX_PATH is the size the call would have needed, not a path in base.
  if (length == 0 || length > MAX_PATH)
    throw std::runtime_error("Cannot find the temporary folder");
  std::vector<char> userBuffer;
  wchar_t* user = nullptr;
  const PSID userSid = currentUserSid(userBuffer);
  if (userSid == nullptr || !::ConvertSidToStringSidW(userSid, &user))
    throw std::runtime_error("Cannot read the user's SID");
  // P shuts out entries from the parent folder, OICI hands these entries on to files and folders
  // made inside, and FA is full access. SY is SYSTEM and BA the Administrators.
  const std::wstring sddl =
      std::wstring(L"D:P(A;OICI;FA;;;") + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  ::LocalFree(user);
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &security.lpSecurityDescriptor, nullptr)) {
    throw std::runtime_error("Cannot make a private security descriptor");
  }
  std::random_device random;
  std::string made;
  // A name already taken leads to another random one, up to 100 tries. Any other error would
  // recur, so it ends the loop.
  for (int attempt = 0; made.empty() && attempt < 100; ++attempt) {
    const std::string path = withoutTrailingSeparator(KivoLicenseCore::narrowText(base)) +
                             "\\kivotest-" + std::to_string(random());
    if (::CreateDirectoryW(widePath(path).c_str(), &security))
      made = path;
    else if (::GetLastError() != ERROR_ALREADY_EXISTS)
      break;
  }
  ::LocalFree(security.lpSecurityDescriptor);
  // Thrown after the descriptor is freed, so neither outcome leaks it.
  if (made.empty())
    throw std::runtime_error("Cannot create a temporary directory");
  return made;
}

void removeTree(const std::string& path) {
  // With an error_code, remove_all reports a file it cannot delete here instead of throwing.
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::u8path(path), ignored);
}

bool makeDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::u8path(path), error);
  // create_directories returns false for a folder that already exists, so success is read from the
  // error.
  return !error;
}

const std::vector<std::string>& homeVariables() {
  static const std::vector<std::string> names = {"USERPROFILE", "APPDATA", "LOCALAPPDATA"};
  return names;
}

void pointHomeAt(const std::string& home) {
  setEnvironment("USERPROFILE", home);
  setEnvironment("APPDATA", home + "\\AppData\\Roaming");
  setEnvironment("LOCALAPPDATA", home + "\\AppData\\Local");
  // The folders are created as well, so the variables name places that exist.
  makeDirectories(home + "\\AppData\\Roaming");
  makeDirectories(home + "\\AppData\\Local");
}

// As the programs compose it: the roaming folder, then "/Kivo/".
std::string kivoDirIn(const std::string& home) {
  return home + "\\AppData\\Roaming\\Kivo\\";
}

namespace {

// A copy of the test launcher at `pathWithoutExtension` + ".exe", told what
// to do by the ".launch" file beside it; "" when either cannot be written.
std::string writeLauncher(const std::string& pathWithoutExtension, const std::string& settings) {
  const std::string path = pathWithoutExtension + ".exe";
  // FALSE lets the copy replace a file left at the same path.
  if (!::CopyFileW(widePath(KIVOTEST_LAUNCHER_PATH).c_str(), widePath(path).c_str(), FALSE) ||
      !writeTextFile(pathWithoutExtension + ".launch", settings))
    return "";
  return path;
}

}  // namespace

std::string writeWrapperScript(const std::string& pathWithoutExtension, const std::string& program,
                               const std::vector<std::string>& arguments) {
  // Each setting takes one line, so a value must not contain a line break. A program C:\t.exe with
  // the argument -v gives "run=C:\t.exe" and then "arg=-v".
  std::string settings = "run=" + program + "\n";
  for (const std::string& argument : arguments)
    settings += "arg=" + argument + "\n";
  return writeLauncher(pathWithoutExtension, settings);
}

void stopLicenseService(long pid) {
  if (pid <= 0)
    return;
  // The rights serve the wait, the forced end and the image name query. While this handle is open
  // the pid cannot pass to another process, so the one checked is the one stopped.
  HANDLE process =
      ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                    static_cast<DWORD>(pid));
  if (process == nullptr)
    return;
  if (isLicenseService(process)) {
    // The event's name carries the pid, as in Local\kivolicd-stop-4312. It is opened, not created:
    // if it does not exist, nothing is signalled and the wait below runs until the process ends or
    // five seconds pass.
    const std::wstring name = L"Local\\kivolicd-stop-" + std::to_wstring(pid);
    HANDLE stop = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (stop != nullptr) {
      ::SetEvent(stop);
      ::CloseHandle(stop);
    }
    // A process that has not ended after five seconds is terminated. TerminateProcess returns
    // before the process is gone, hence the second wait.
    if (::WaitForSingleObject(process, 5000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, 5000);
    }
  }
  ::CloseHandle(process);
}

std::string writeDelayedStarter(const std::string& pathWithoutExtension, const std::string& pidFile,
                                int delaySeconds, const std::string& program) {
  std::string settings = "pidfile=" + pidFile + "\n";
  // A negative delay writes no "run=" line, so the launcher is given just a pid file and a 60
  // second sleep. A delay of 2 gives "sleep=2" followed by the program to run.
  settings += delaySeconds < 0
                  ? std::string("sleep=60\n")
                  : "sleep=" + std::to_string(delaySeconds) + "\nrun=" + program + "\n";
  return writeLauncher(pathWithoutExtension, settings);
}

std::string writeFailingProgram(const std::string& pathWithoutExtension, const std::string& message,
                                int status) {
  return writeLauncher(pathWithoutExtension,
                       "stderr=" + message + "\nexit=" + std::to_string(status) + "\n");
}

void killProcess(long pid) {
  if (pid <= 0)
    return;
  // SYNCHRONIZE is needed for the wait, which lets the process actually end before this returns,
  // within five seconds.
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr)
    return;
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, 5000);
  ::CloseHandle(process);
}

bool processExists(long pid) {
  if (pid <= 0)
    return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(pid));
  if (process == nullptr)
    return false;
  // Opening the process proves little, since an ended one can still be opened while somebody holds
  // a handle to it. A wait of zero times out just while it is running.
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

namespace {

// FILETIME counts 100 ns steps since 1601; the system clock counts from 1970.
constexpr int64_t kFileTimeOfUnixEpoch = 116444736000000000LL;

}  // namespace

bool setModificationTime(const std::string& path, std::chrono::system_clock::time_point time) {
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened. Asking for attribute
  // access alone and sharing everything avoids clashes with others who have the file open.
  HANDLE file = ::CreateFileW(widePath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  // One microsecond is ten ticks: a time one second after the 1970 epoch gives 10000000 +
  // 116444736000000000 = 116444736010000000.
  const int64_t ticks =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() * 10 +
      kFileTimeOfUnixEpoch;
  FILETIME stamp;
  // FILETIME holds the count as two 32-bit halves.
  stamp.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  stamp.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  // The null leaves the creation time alone; last access and last write both get the stamp.
  const bool set = ::SetFileTime(file, nullptr, &stamp, &stamp) != 0;
  ::CloseHandle(file);
  return set;
}

// As a client holds it: no write sharing, and the first byte locked.
HeldFileLock::HeldFileLock(const std::string& path) {
  HANDLE file = ::CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  // Stored before locking, so the destructor closes the file even if the lock is refused. held_
  // alone tells whether it was obtained.
  handle_ = reinterpret_cast<intptr_t>(file);
  // The zeroed OVERLAPPED sets the lock's offset to 0, and the 1 and 0 passed below are the low
  // and high parts of its length.
  OVERLAPPED first{};
  held_ = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first);
}

HeldFileLock::~HeldFileLock() {
  if (handle_ != -1)
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::string canonicalPath(const std::string& path) {
  // No access rights are needed to ask for a name, but the path must exist. The backup flag admits
  // directories too.
  HANDLE file = ::CreateFileW(widePath(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return "";
  wchar_t buffer[32768];
  const DWORD length = ::GetFinalPathNameByHandleW(file, buffer, 32768, VOLUME_NAME_DOS);
  ::CloseHandle(file);
  // Zero means failure, and a value that does not fit the buffer is the size needed, with no
  // usable path in it.
  if (length == 0 || length >= 32768)
    return "";
  // For example, \\?\C:\kivo\a.exe is returned as C:\kivo\a.exe.
  std::wstring resolved(buffer, length);
  // The long-path prefix that the call adds is not part of a program's name.
  if (resolved.compare(0, 4, L"\\\\?\\") == 0)
    resolved.erase(0, 4);
  return KivoLicenseCore::narrowText(resolved);
}

const char* programSuffix() {
  return ".exe";
}

const char* installerWords() {
  return "run the kivolicensetool installer";
}

bool isExecutableFile(const std::string& path) {
  DWORD type = 0;
  // Windows has no execute bits. GetBinaryTypeW looks into the file, so a text file named .exe
  // does not pass.
  return ::GetBinaryTypeW(widePath(path).c_str(), &type) != 0;
}

std::string currentUserName() {
  wchar_t buffer[257];
  DWORD size = 257;
  return ::GetUserNameW(buffer, &size) ? KivoLicenseCore::narrowText(buffer) : "";
}

// The null device; a named pipe would need a server to exist.
std::vector<std::string> nonRegularFiles(const std::string& /*directory*/) {
  return {"NUL"};
}

bool writeSparseFile(const std::string& path, int64_t bytes) {
  HANDLE file = ::CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  DWORD returned = 0;
  LARGE_INTEGER size;
  size.QuadPart = bytes;
  // The order matters: the file is marked sparse before it grows, so the new range need not take
  // up disk space. SetEndOfFile sets the size at the current file position, so the pointer moves
  // first.
  const bool sized =
      ::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr) &&
      ::SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
  ::CloseHandle(file);
  return sized;
}

// Only a CR before the LF belongs to the line end.
std::vector<std::string> textLines(const std::string& path) {
  std::vector<std::string> result = lines(readTextFile(path));
  for (std::string& line : result) {
    // "a\r" becomes "a", while "a\r\r" keeps one CR as part of its text.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
  }
  return result;
}

const char* cRuntimeLibrary() {
  return "msvcrt.dll";
}

std::string systemHostName() {
  wchar_t buffer[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size))
    return std::string();
  return KivoLicenseCore::narrowText(buffer);
}

std::string systemOsName() {
  return "Windows";
}

std::string systemOsFamily() {
  return "windows";
}

// The mode is ignored, as the access list decides. Once that list is read, found holds its text
// whatever the verdict, so a failed test can show it.
bool isPrivateToUser(const std::string& path, int, std::string& found) {
  // This will point into descriptor, which is therefore freed after the loop.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(widePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    found = "no security descriptor";
    return false;
  }
  found = daclText(descriptor);
  std::vector<char> userBuffer;
  const PSID user = currentUserSid(userBuffer);
  // No access list at all lets everyone in.
  bool onlyUs = user != nullptr && dacl != nullptr;
  // A list that is present but empty lets nobody in, so it passes without a turn of the loop.
  for (DWORD index = 0; onlyUs && index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(dacl, index, &entry)) {
      onlyUs = false;
      break;
    }
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
    // Other entry types are not examined; a deny entry, for one, grants nothing.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;
    // SidStart is the first word of a SID stored in place at the end of the entry, so its address
    // is the SID.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    onlyUs = ::EqualSid(sid, user) || isWellKnown(sid, WinLocalSystemSid) ||
             isWellKnown(sid, WinBuiltinAdministratorsSid);
  }
  ::LocalFree(descriptor);
  return onlyUs;
}

std::string readTextFile(const std::string& path) {
  // Sharing everything lets a test read a file that another process still has open for writing.
  HANDLE file = ::CreateFileW(widePath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return "";
  std::string content;
  char buffer[4096];
  DWORD n = 0;
  // At the end of the file ReadFile succeeds with n at 0. A failed read also ends the loop and
  // keeps what came before.
  while (::ReadFile(file, buffer, sizeof(buffer), &n, nullptr) && n > 0)
    content.append(buffer, n);
  ::CloseHandle(file);
  return content;
}

bool openPipe(int& readEnd, int& writeEnd) {
  int fds[2];
  // Binary mode keeps CR LF and Ctrl+Z bytes as they are. _O_NOINHERIT keeps the writing end out
  // of child processes, where it would delay the end that readToEnd waits for.
  if (::_pipe(fds, 4096, _O_BINARY | _O_NOINHERIT) != 0)
    return false;
  readEnd = fds[0];
  writeEnd = fds[1];
  return true;
}

void closeDescriptor(int fd) {
  ::_close(fd);
}

std::string readToEnd(int fd) {
  std::string bytes;
  char chunk[256];
  int n;
  while ((n = ::_read(fd, chunk, sizeof chunk)) > 0)
    bytes.append(chunk, static_cast<size_t>(n));
  return bytes;
}

std::string nativeLineEnds(const std::string& text) {
  std::string result;
  // Expects bare LF line ends: "a\nb" becomes "a\r\nb", but an existing CR LF would gain a second
  // CR.
  for (const char c : text) {
    if (c == '\n')
      result += '\r';
    result += c;
  }
  return result;
}

std::vector<std::string> nativeLines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    // A lone LF stays inside its line, so output that lacks the CR shows up as a difference. For
    // "a\r\nb" the starts are 0, 3 and 6, giving "a" and "b".
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos)
      end = text.size();
    result.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return result;
}

}  // namespace KivoTest
