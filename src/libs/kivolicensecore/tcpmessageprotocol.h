#ifndef KIVOLICENSECORE_TCPMESSAGEPROTOCOL_H_
#define KIVOLICENSECORE_TCPMESSAGEPROTOCOL_H_

#include <cstdint>
#include <string>

namespace KivoLicenseCore {

// Framing of requests to the license service: version v != 0 sends the
// big-endian header word protocolHeaderFor(v) before the text, version 0
// the text alone. Abstract; used through the client socket class.
class TcpMessageProtocol {
 public:
  explicit TcpMessageProtocol(int32_t protocolVersion);
  virtual ~TcpMessageProtocol() = 0;

  void setProtocolVersion(int32_t protocolVersion);
  uint32_t protocolHeader() const { return protocolHeader_; }
  std::string encodeMessage(const std::string& text) const;

 private:
  uint32_t protocolHeader_ = 0;
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_TCPMESSAGEPROTOCOL_H_
