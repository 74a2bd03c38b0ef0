// The file's identity on Windows is its volume serial number and file index;
// its times are the last write and the change time of its metadata.
#include "kivolicensecore/platform/windowsapi.h"

#include <utility>

#include "kivolicensecore/filechangewatch.h"
#include "kivolicensecore/platform/windowssupport.h"

namespace KivoLicenseCore {

namespace {

struct Identity {
  uint64_t volume = 0;
  uint64_t index = 0;
  int64_t size = 0;
  int64_t written = 0;
  int64_t changed = 0;
};

int64_t toInt64(DWORD high, DWORD low) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// Every share mode: holding the file must not keep a writer from replacing
// or removing it.
HANDLE openForAttributes(const std::string& path) {
  return ::CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool identityOf(HANDLE file, Identity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info))
    return false;
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = static_cast<uint64_t>(toInt64(info.nFileIndexHigh, info.nFileIndexLow));
  identity.size = toInt64(info.nFileSizeHigh, info.nFileSizeLow);
  identity.written =
      toInt64(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  FILE_BASIC_INFO basic;
  if (::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic)))
    identity.changed = basic.ChangeTime.QuadPart;
  return true;
}

}  // namespace

bool FileChangeWatch::Stamp::operator==(const Stamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

FileChangeWatch::FileChangeWatch(std::string path) : path_(std::move(path)) {}

void FileChangeWatch::mark() {
  marked_ = true;
  stamp_ = Stamp();
  held_.reset();
  HANDLE file = openForAttributes(path_);
  if (file == INVALID_HANDLE_VALUE)
    return;
  // Not held open: Windows refuses to replace a file that is open, even
  // with every share mode, and the file index needs no holder, as NTFS
  // counts the reuse of an index in its upper bits.
  Identity identity;
  const bool read = identityOf(file, identity);
  ::CloseHandle(file);
  if (!read)
    return;
  stamp_.exists = true;
  stamp_.device = identity.volume;
  stamp_.inode = identity.index;
  stamp_.size = identity.size;
  // FILETIME ticks of 100 ns.
  stamp_.modifiedNs = identity.written * 100;
  stamp_.changedNs = identity.changed * 100;
}

bool FileChangeWatch::changed() const {
  if (!marked_)
    return true;
  Stamp now;
  HANDLE file = openForAttributes(path_);
  if (file != INVALID_HANDLE_VALUE) {
    Identity identity;
    if (identityOf(file, identity)) {
      now.exists = true;
      now.device = identity.volume;
      now.inode = identity.index;
      now.size = identity.size;
      now.modifiedNs = identity.written * 100;
      now.changedNs = identity.changed * 100;
    }
    ::CloseHandle(file);
  }
  return !(now == stamp_);
}

}  // namespace KivoLicenseCore
