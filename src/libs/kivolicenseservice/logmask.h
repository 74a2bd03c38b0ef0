#ifndef KIVOLICENSESERVICE_LOGMASK_H_
#define KIVOLICENSESERVICE_LOGMASK_H_

#include <memory>
#include <string>

#include "kivolicensecore/secretnames.h"

namespace KivoLicenseService {

using KivoLicenseCore::kSecretMask;

// Replaces the values of JSON members named by KivoLicenseCore::kSecretNames
// (exactly, in any case, compared after their escapes are decoded) and of
// "Authorization" header lines with a fixed mask, working on the text itself
// so that pieces of a body cut by a trace are covered too. A text that opens
// with "{" or "[" and closes every string and bracket it opens is read as one
// whole text from its start. Any other text is read that way too, and also
// as a piece that may begin inside or right before a value (masked up to the
// first quote that closes it); what either reading takes for a secret is
// masked. A piece without any quote that lies wholly inside a value cannot be
// recognised on its own (SecretMasker covers that case).
std::string maskSecrets(const std::string& text);

// maskSecrets for one stream that arrives in pieces (one direction of a
// trace): it remembers where the previous piece ended, so a piece that lies
// wholly inside a value, and an "Authorization" line cut anywhere, are masked
// as well. Not shared between threads.
class SecretMasker {
 public:
  SecretMasker();
  ~SecretMasker();
  SecretMasker(const SecretMasker&) = delete;
  SecretMasker& operator=(const SecretMasker&) = delete;

  // The first piece must be the start of the stream.
  std::string mask(const std::string& piece);
  // mask() for a body sent in HTTP/1.1 chunked transfer coding, as a trace
  // shows it before decoding: the chunk framing (the size line with any
  // extensions, quoted strings and byte values up to its line end, and the
  // line end after the data) is passed through unchanged and only the chunk
  // data is read as the stream, so framing that cuts a member name or stands
  // before a value hides nothing.
  std::string maskChunked(const std::string& piece);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace KivoLicenseService

#endif  // KIVOLICENSESERVICE_LOGMASK_H_
