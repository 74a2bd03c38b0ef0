#ifndef KIVOLICENSECLIENT_LICENSECLIENT_P_H_
#define KIVOLICENSECLIENT_LICENSECLIENT_P_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kivolicenseclient/clientcompatibilitymanager.h"
#include "kivolicenseclient/licenseinfo.h"
#include "kivolicenseclient/startupnote.h"
#include "kivolicenseclient/tcpclient.h"
#include "kivolicensecore/childprocess.h"
#include "kivolicensecore/lockfile.h"
#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/toolversion.h"

namespace KivoLicenseClient {

// The client's code is split by concern: the service's files and their trust
// (licenseclient_p.cpp), starting the service and waiting for it
// (licenseclient_start.cpp), connecting and recovering from stale or
// foreign listeners (licenseclient_connect.cpp), and the request line and
// the reply (licenseclient_request.cpp).

// The tag of every log line of the client, whichever of its files logs it.
inline constexpr char kClientLogTag[] = "licenseclient_p";
// The version the client asks of an installation and names in requests.
inline constexpr const char* kClientLibraryVersion = KivoLicenseCore::kToolVersion;

// True when `file` of the system service directory `systemDirectory` (a
// path ending in "/") can only have been put there by root: both are root's
// and neither group nor others may write them. Otherwise false with `error`
// naming the path that fails and why.
bool trustedSystemServiceFile(const std::string& file, const std::string& systemDirectory,
                              std::string& error);
// The service file `name`: the per-user one when it exists, else the one in
// `systemDirectory` when it exists and trustedSystemServiceFile() holds,
// else "". A system file that fails the check is ignored with one WARNING
// per path and process.
std::string serviceFilePath(const std::string& name, const std::string& systemDirectory);
// serviceFilePath() of the port file in the fixed system service directory.
std::string portFilePath();
// The service's own lock, found by the same rule.
std::string serviceLockFilePath();
// The clients' lock "cip.lock" in the per-user service directory, whether it
// exists or not.
std::string clientLockFilePath();

// The fixed system service directory when `serviceFile` (a path
// serviceFilePath() gave) may lie in it; "" for the user's own file or none,
// which need no such directory (on Windows finding it loads the shell).
std::string systemDirectoryFor(const std::string& serviceFile);

// The user whose service the port file `portFile` names: this process's
// effective user, except for a port file in `systemDirectory` (a path
// ending in "/"; "" when there is none), which names root's service. False, with `error`, when
// such a file fails trustedSystemServiceFile(): then it names no one's
// service for sure.
bool expectedServiceOwner(const std::string& portFile, const std::string& systemDirectory,
                          KivoLicenseCore::UserId& owner, std::string& error);

// True when no one but this user and root can change the per-user registry,
// settings or port file, or a folder above them (isTrustedPath()): whoever
// can chooses the program that is started and the process that gets the
// user's requests. Otherwise false with `error` (logged) saying so.
bool serviceFilesTrusted(std::string& error);
// The refusal to start `program`, for the `refusal` of mayStartProgram().
std::string notStartingText(const std::string& program, const std::string& refusal);

// "The license service on port <port> did not answer within <seconds>
// seconds." ("second" for 1): what a request that timed out adds.
std::string notAnsweringText(uint16_t port, int seconds);

// The request line exactly as the service reads it: it starts with a blank,
// has no line end; the key and value appear only when not empty, the
// settings type only for "set_settings". Arguments are inserted unchanged.
std::string buildRequestLine(const std::string& operation, const std::string& user,
                             const std::string& key, const std::string& value,
                             int32_t settingsType);

// False with `error` naming the limit when the service would refuse the
// request `line` (header word included) for its size.
bool fitsRequestLimit(const std::string& line, std::string& error);

// Why `text` cannot go out as the value of `flag` without changing what the
// request asks: "control characters are not allowed", or "the text ' -c '
// is not allowed" for the flag text at which the service would end it
// (KivoLicenseCore::cutOffText()). "" when it can; blanks and non-ASCII
// letters can.
std::string unsendableReason(const char* flag, const std::string& text);

// The parsed reply of the service; each field keeps its default when the
// reply does not supply it.
struct ServiceResponse {
  std::string serviceVersion = KivoLicenseCore::kToolVersion;
  bool success = false;
  std::string statusMessage;
  int32_t statusCode = -1;
  // The reply was JSON holding the status's success flag.
  bool complete = false;
};

// The state and the connection logic behind LicenseClient. Construction
// applies the client's logging environment (applyClientLoggingEnvironment())
// and touches no other file.
// Every way out of connectToService() leaves the client lock released, except
// a failed release itself. One thread; objects on separate threads or in
// separate processes coordinate through the lock files.
class LicenseClientPrivate {
 public:
  LicenseClientPrivate();
  ~LicenseClientPrivate();
  LicenseClientPrivate(const LicenseClientPrivate&) = delete;
  LicenseClientPrivate& operator=(const LicenseClientPrivate&) = delete;

  // The whole connection procedure: a refusal when the per-user registry,
  // settings or port file, or a folder above them, can be changed by anyone
  // but this user and root (isTrustedPath()); findOrStartService(),
  // releaseClientLock(), connectTcp() with verifyServiceOwner(), on a refused
  // connection recoverFromStalePort(), on a foreign listener
  // recoverFromForeignListener().
  // `attempts` goes to TcpClient::connect. Calls itself at most once more,
  // with `retried` true. On failure `error` holds the reason and tcpClient
  // stays absent; a connected client fails with "Client already initialized".
  bool connectToService(std::string& error, int32_t attempts, bool retried);

  // A usable port from the port file; otherwise, holding the client lock
  // (waiting for a client that holds it), uses a port published meanwhile or
  // starts the service. A lock that fails for another reason than its
  // holder fails at once with the system's reason and the path. On false
  // the lock is released and `error` is logged. On true the lock may still
  // be held. A port file without a usable port is removed before a start;
  // `port` may still be 0 when a started service writes no port.
  bool findOrStartService(uint16_t& port, std::string& error);
  // Removes a port file that holds no usable port, unless the service runs:
  // then false with `error` naming the file. True when no port file exists.
  bool discardUnusablePortFile(std::string& error);
  // Releases a held client lock; false (with `error`) when that fails.
  bool releaseClientLock(std::string& error);
  // Creates tcpClient for localhost:`port` and connects it; on false
  // tcpClient is absent again and `error` holds TcpClient's text.
  bool connectTcp(uint16_t port, int32_t attempts, std::string& error);
  // After connectTcp(), before anything is sent: true when the other end of
  // the connection belongs to the user the service must run as (this
  // process's user; for a port file in the system service directory, that
  // file's owner, provided only the owner may write it). Otherwise closes
  // the connection, tcpClient is absent again, and `error` holds one line
  // that names the port; `foreignListener` is true when the listener is
  // not the expected user's (or its owner cannot be found), false when the
  // port file itself cannot be trusted.
  bool verifyServiceOwner(uint16_t port, std::string& error, bool& foreignListener);
  // After verifyServiceOwner() found a foreign listener on `port`: while a
  // service holds its lock, adds to `error` a line that names the lock and
  // its holder and says what to do; otherwise the port file is stale: it is
  // removed and the procedure retried once, as for a refused connection.
  // Decided under the client lock, as recoverFromStalePort().
  bool recoverFromForeignListener(uint16_t port, int32_t attempts, bool retried,
                                  std::string& error);
  // After a refused connection to `port` (not 0): gives up when the service
  // runs on an unchanged port; retries once when its port information
  // changed; removes a port file that no running service holds and retries
  // once. `error` holds the refused connection's text and is extended when
  // the stale file cannot be removed, or by a line when the client lock
  // cannot be had. Decided by one client at a time, under the client lock:
  // the others wait and then find the port of the service the first one
  // started.
  bool recoverFromStalePort(uint16_t port, int32_t attempts, bool retried, std::string& error);
  // The end of both recoveries once no service holds its lock, so that the
  // port file is stale: unless `retried`, removes it and connects once more
  // (still holding the client lock, so that call starts the service). When
  // the file cannot be removed, adds to `error` ". ", `removalFailure` and
  // a line asking to remove it by hand.
  bool retryWithoutPortFile(int32_t attempts, bool retried, const std::string& removalFailure,
                            std::string& error);
  // Runs `decide` holding the client lock (waiting for it as
  // acquireClientLock() does) and releases the lock afterwards; false with
  // a line added to `error` when another client holds it all along. A lock
  // that fails for another reason does not stop `decide`.
  bool underClientLock(const std::function<bool()>& decide, std::string& error);
  // True when the service's lock file exists and is held by someone else.
  // Probing removes a lock file that nobody holds.
  bool isServiceRunning();
  // True when the port file is gone or names a port other than `usedPort`.
  bool portInformationChanged(uint16_t usedPort);

  // Takes the client lock, or waits up to 30 s for another client that
  // holds it. False with `error` when it is still held then ("Could not
  // acquire lock file for client. ...", logged) or fails for another reason
  // (the lock's error text, or the folder that cannot be made; not logged).
  // `note` tells a person at a terminal about a long wait.
  bool acquireClientLock(StartupNote& note, std::string& error);
  // Tries the client lock at once, after a few short pauses, then again
  // whenever the service directory changes, at least once a second, for
  // 30 s; true when it is held. Stops at once when the lock fails for
  // another reason than its holder.
  bool waitForClientLock(StartupNote& note);
  // Starts the registered installation for this client version and waits
  // for its port file. The started service's standard error goes to
  // "kivolicd-start.log" beside the port file; when it ends before a port
  // file appears (and no other service runs), `error` says so at once with
  // how it ended and that log. Call only while holding the client lock.
  bool startService(uint16_t& port, StartupNote& note, std::string& error);
  // False when there is no readable, non-empty port file. A content that is
  // not decimal digits (white space around them allowed) of a port in
  // 1..65535 gives true with port 0, which callers treat as no port.
  bool getDaemonPort(uint16_t& port);
  // True when no port file is left afterwards.
  bool removePortFile();

  // One request; connects first when not connected. True when the service
  // reported success in a complete reply; `output` holds the status message
  // or an error text, never empty on failure (a reply that is not JSON or
  // lacks the status's success flag gives "Unexpected reply from the license
  // service"; a missing message is empty text). A key, value or user name that holds white space
  // or a control character, a missing user name and a request over
  // kMaxRequestBytes are refused before connecting. A request that the
  // service did not answer in time adds notAnsweringText() as a second line.
  // connectFailed tells afterwards whether the connect failed.
  bool sendRequest(const std::string& operation, std::string& output, const std::string& key,
                   const std::string& value, int32_t settingsType);
  // The checks of sendRequest() that come before any connection, and the
  // request line they pass: false with `error` (logged, except for the size
  // refusal) when the request cannot go out as asked.
  bool prepareRequestLine(const std::string& operation, const std::string& key,
                          const std::string& value, int32_t settingsType, std::string& line,
                          std::string& error);
  bool exchange(const std::string& requestText, std::string& reply, std::string& error);
  ServiceResponse parseServiceResponse(const std::string& replyText) const;
  // Stores the message and the normalised code in statusRecord; true for
  // success with code 0.
  bool applyStatus(const ServiceResponse& response);
  static bool isKnownStatusCode(int32_t code);

  std::unique_ptr<TcpClient> tcpClient;
  ClientCompatibilityManager compatibility;
  KivoLicenseCore::LockFile clientLock;
  std::string currentUser;
  std::unique_ptr<LicenseReservationInfo> statusRecord;
  // The last sendRequest() failed because it could not connect.
  bool connectFailed = false;
};

}  // namespace KivoLicenseClient

#endif  // KIVOLICENSECLIENT_LICENSECLIENT_P_H_
