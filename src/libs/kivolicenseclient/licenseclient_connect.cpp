// Connecting to the service's port, making sure the listener is the
// expected user's service, and recovering from a port file that names no
// service any more (a refused connection) or another user's process.
#include "kivolicenseclient/licenseclient_p.h"

#include <functional>
#include <memory>

#include "kivolicenseclient/startupnote.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/systemplaces.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseClient {

using KivoLicenseCore::Logger;

bool LicenseClientPrivate::connectTcp(uint16_t port, int32_t attempts, std::string& error) {
  tcpClient = std::make_unique<TcpClient>("localhost", port);
  // The callback captures this and looks at tcpClient only when it runs, so it does nothing while
  // there is no client. Whoever drops tcpClient clears the callback with it, as the failure paths
  // here and in verifyServiceOwner() do.
  compatibility.setCompatibilityCallback([this]() {
    if (tcpClient) {
      tcpClient->setProtocolVersion(0);
    }
  });
  if (tcpClient->connect(error, attempts)) {
    return true;
  }
  // An absent tcpClient is what connectToService() takes for "not connected": left in place, the
  // failed client would make the retry end with "Client already initialized".
  tcpClient.reset();
  compatibility.setCompatibilityCallback(nullptr);
  return false;
}

// Compares two users: the one the port file stands for and the one owning the other end of the
// open connection. Needs the tcpClient that connectTcp() has just connected.
bool LicenseClientPrivate::verifyServiceOwner(uint16_t port, std::string& error,
                                              bool& foreignListener) {
  foreignListener = false;
  KivoLicenseCore::UserId expected{};
  KivoLicenseCore::UserId owner{};
  std::string lookupError;
  const std::string portText = std::to_string(port);
  const std::string portFile = portFilePath();
  if (!expectedServiceOwner(portFile, systemDirectoryFor(portFile), expected, error)) {
    // foreignListener stays false here: the port file itself is in doubt, so connectToService()
    // fails without trying to recover.
    error += "; not talking to the process on port " + portText;
  } else if (!KivoLicenseCore::peerSocketOwner(tcpClient->descriptor(), owner, lookupError)) {
    error = "The owner of the process listening on port " + portText + " cannot be found (" +
            lookupError + "); not talking to it";
    // An owner that cannot be found counts as foreign, so recovery may still replace a stale port
    // file.
    foreignListener = true;
  } else if (owner != expected) {
    error =
        "The process listening on port " + portText + " belongs to another user; not talking to it";
    foreignListener = true;
  } else {
    return true;
  }
  // Closed without a byte sent: the request line names the user.
  tcpClient->abandon();
  tcpClient.reset();
  compatibility.setCompatibilityCallback(nullptr);
  return false;
}

bool LicenseClientPrivate::underClientLock(const std::function<bool()>& decide,
                                           std::string& error) {
  StartupNote note(KivoLicenseCore::kStandardErrorFd);
  std::string lockError;
  const bool locked = acquireClientLock(note, lockError);
  note.clear();
  // Only a lock held by another client stops the decision. The reason goes on a second line, after
  // the connection failure already in the text.
  if (!locked && clientLock.isHeldElsewhere()) {
    error += "\n" + lockError;
    return false;
  }
  // A lock that nobody can take (a folder that cannot be written) keeps
  // every other client from starting a service as well: decide alone.
  const bool result = decide();
  // Needed for decisions that end without a nested connectToService(), such as giving up on a
  // running service; the nested call has normally released the lock by itself.
  clientLock.unlock();
  return result;
}

bool LicenseClientPrivate::recoverFromForeignListener(uint16_t port, int32_t attempts, bool retried,
                                                      std::string& error) {
  return underClientLock(
      [&]() {
        const std::string lockPath = serviceLockFilePath();
        if (isServiceRunning()) {
          std::string holder;
          std::string readError;
          KivoLicenseCore::readRegularFile(lockPath, holder, readError);
          KivoLicenseCore::trim(holder);
          int32_t pid = 0;
          // Only digits are shown as a process: a lock file holding "4711" gives " (process
          // 4711)", other content gives no such part, and the message still names the lock file.
          const std::string process =
              KivoLicenseCore::parseInt(holder, pid, KivoLicenseCore::IntSyntax::Digits)
                  ? " (process " + std::to_string(pid) + ")"
                  : "";
          error += "\nThe license service that holds \"" +
                   KivoLicenseCore::escapeControlCharacters(lockPath) + "\"" + process +
                   " does not answer on that port; end it and try again.";
          return false;
        }
        // No service holds its lock, so the port file is stale whoever
        // listens on its port; our own service will pick a free one.
        Logger::instance().warning(kClientLogTag,
                                   "Service port %d is held by another user's process and no "
                                   "service runs, removing old information and trying again.",
                                   port);
        return retryWithoutPortFile(attempts, retried, "", error);
      },
      error);
}

bool LicenseClientPrivate::recoverFromStalePort(uint16_t port, int32_t attempts, bool retried,
                                                std::string& error) {
  return underClientLock(
      [&]() {
        if (isServiceRunning()) {
          // With port 5000 refused, a file that now names 5001 or is gone counts as changed and
          // earns one retry; a file still naming 5000, or holding no usable port, does not.
          if (!retried && portInformationChanged(port)) {
            Logger::instance().warning(kClientLogTag,
                                       "Could not connect to service port %d, but port "
                                       "information changed afterwards. Trying again..",
                                       port);
            return connectToService(error, attempts, true);
          }
          Logger::instance().error(kClientLogTag,
                                   "Could not connect to service port %d, but service appears "
                                   "to be running. Giving up...",
                                   port);
          return false;
        }
        Logger::instance().warning(kClientLogTag,
                                   "Service port %d appears to be invalid, removing old "
                                   "information and trying again.",
                                   port);
        return retryWithoutPortFile(
            attempts, retried,
            "Service port appears to be invalid, but removing the port file failed. ", error);
      },
      error);
}

bool LicenseClientPrivate::retryWithoutPortFile(int32_t attempts, bool retried,
                                                const std::string& removalFailure,
                                                std::string& error) {
  // Ends the recursion: the nested call passes true, so a second failure returns here with its own
  // error text and leaves the port file alone.
  if (retried) {
    return false;
  }
  // The lock stays held: the further call starts the service.
  if (removePortFile()) {
    return connectToService(error, attempts, true);
  }
  // Continues the sentence already in the text. The foreign listener case passes an empty
  // removalFailure, which gives "...; not talking to it. Please remove the file ...".
  error += ". " + removalFailure + "Please remove the file \"" +
           KivoLicenseCore::escapeControlCharacters(portFilePath()) + "\" manually, and try again.";
  return false;
}

// Runs at most twice for one request to connect: the recoveries call it again with retried true,
// and clearing the text first means the caller sees the second attempt's reason, not the first's.
bool LicenseClientPrivate::connectToService(std::string& error, int32_t attempts, bool retried) {
  error.clear();
  if (tcpClient) {
    error = "Client already initialized";
    Logger::instance().error(kClientLogTag, "%s", error.c_str());
    return false;
  }
  compatibility.resetCompatibility();

  if (!serviceFilesTrusted(error)) {
    return false;
  }
  uint16_t port = 0;
  // A failed findOrStartService() has already released the lock, so the release is skipped then.
  // After success it must come before connecting, because a failed connection may lead to
  // underClientLock(), which takes the same lock again.
  if (!findOrStartService(port, error) || !releaseClientLock(error)) {
    return false;
  }
  std::string tcpError;
  if (connectTcp(port, attempts, tcpError)) {
    bool foreignListener = false;
    // Recovery runs only for a foreign listener, and its result replaces the failed check: true
    // means that the retry connected and passed this check itself.
    return verifyServiceOwner(port, error, foreignListener) ||
           (foreignListener && recoverFromForeignListener(port, attempts, retried, error));
  }
  error = "Could not initialize client socket: " + tcpError;
  // A port file holding 0 or no number: there is nothing to recover.
  if (port == 0) {
    return false;
  }
  return recoverFromStalePort(port, attempts, retried, error);
}

}  // namespace KivoLicenseClient
