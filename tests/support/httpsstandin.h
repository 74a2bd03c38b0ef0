#ifndef KIVOTEST_HTTPSSTANDIN_H_
#define KIVOTEST_HTTPSSTANDIN_H_

#include <string>
#include <vector>

#include "kivolicensecore/socketio.h"
#include "support/httpsserver.h"

// The control connection between an HttpsServer of the Windows tests and the
// native stand-in program (kivotest_httpsstandin) that serves for it:
//
//   the stand-in connects to the port it was given and sends its key line;
//   the tests send the Options as one JSON line;
//   the stand-in answers {"error", "port", "ca" (the CA's PEM)};
//   then "requests" is answered with the recorded requests, "failed" with
//   {"failed": count}, and "stop" with "stopped" once the server is down.
//
// The stand-in stops its server and ends when the connection closes. Every
// message is one line of JSON; JSON text holds no raw line end.
namespace KivoTest {

std::string encodeOptions(const HttpsServer::Options& options);
// False when `line` is not an encoding of Options.
bool decodeOptions(const std::string& line, HttpsServer::Options& options);
std::string encodeRequests(const std::vector<RecordedRequest>& requests);
// False when `line` is not an encoding of requests.
bool decodeRequests(const std::string& line, std::vector<RecordedRequest>& requests);

// Reads up to the next "\n" and gives the line without it; bytes after it
// stay in `buffer` for the next call. False at the end of the stream, on an
// error, past the deadline or for a line over 64 MiB.
bool receiveLine(KivoLicenseCore::NativeSocket socket, std::string& buffer, std::string& line,
                 const KivoLicenseCore::Deadline& deadline);
bool sendLine(KivoLicenseCore::NativeSocket socket, const std::string& line,
              const KivoLicenseCore::Deadline& deadline);

}  // namespace KivoTest

#endif  // KIVOTEST_HTTPSSTANDIN_H_
