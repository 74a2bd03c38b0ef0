#ifndef KIVOLICENSECLIENT_LICENSECLIENT_H_
#define KIVOLICENSECLIENT_LICENSECLIENT_H_

#include <cstdint>
#include <memory>
#include <string>

namespace KivoLicenseClient {

// What query() asks the service. The numbers are those the actions and the
// service have always used.
enum class ServiceQueryKind : int32_t {
  ServiceVersion = 0,  // the service's own version
  ServerVersion = 1,   // the license server's version, fetched by the service
  Reservations = 2,    // the user's active reservations
};

// Whether a setting the service changes also goes to its settings file.
// Sent on the wire as the settings type.
enum class SettingPersistence : int32_t {
  MemoryOnly = 0,  // until the service ends
  Persistent = 1,  // also written to the settings file
};

class LicenseClientPrivate;

// The actions' door to the license service: construct, init(), one request,
// destroy. One thread; objects in separate processes coordinate through the
// service's lock files.
//
// Construction applies the client's logging environment to the process-wide
// logger (applyClientLoggingEnvironment(): the two output switches and the log
// file, never the threshold) and touches no other file. Destruction closes a
// connection gracefully, waiting for the service to close its side.
class LicenseClient {
 public:
  LicenseClient();
  virtual ~LicenseClient();
  LicenseClient(const LicenseClient&) = delete;
  LicenseClient& operator=(const LicenseClient&) = delete;

  // Finds the service's port, starting the service or waiting for another
  // client that starts it, and connects. `attempts` bounds the connect calls
  // to the port when the connection is refused: n allows at most n calls one
  // second apart (0 and 1: one call, which the actions use), -1 retries
  // without limit. True when connected. On false `error` holds the reason and the
  // client stays unconnected; on a connected client it fails with "Client
  // already initialized" and the connection stays.
  bool init(std::string& error, int32_t attempts);

  // The request operations. Each connects first (with one connect call) when
  // init() has not succeeded. True when the service reported success;
  // `output` then holds the service's message (for getSetting the value).
  // On false `output` holds the service's message, or the text of the failed
  // connection, transfer or argument check, or a text saying that the reply
  // was unusable. A key or value holding white space or a control character
  // and a request over the service's size limit are refused before anything
  // is sent, and before the client connects: a request that cannot be sent
  // starts no service.
  bool query(ServiceQueryKind kind, std::string& output);
  bool clearReservations(std::string& output);
  bool getSetting(const std::string& key, std::string& output);
  bool setSetting(const std::string& key, const std::string& value, SettingPersistence persistence,
                  std::string& output);

  // True when the last request failed because it could not connect; its
  // `output` is then the text init() would have given. For a caller that
  // leaves the connecting to the request and reports a failed connection
  // apart from a failed request.
  bool connectionFailed() const;

 private:
  std::unique_ptr<LicenseClientPrivate> d_;
};

}  // namespace KivoLicenseClient

#endif  // KIVOLICENSECLIENT_LICENSECLIENT_H_
