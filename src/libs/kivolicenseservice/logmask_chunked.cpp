// The chunk framing of a body sent in HTTP/1.1 chunked transfer coding:
// passed through as it stands, while the chunk data is read as the stream.
#include <algorithm>
#include <cstdint>
#include <string>

#include "kivolicenseservice/logmask_p.h"

namespace KivoLicenseService {

bool SecretMasker::State::chunkFraming(char c) {
  if (chunkPart == kChunkDataEnd) {
    if (c == '\n') {
      chunkPart = kChunkSize;
      chunkLeft = 0;
      chunkDigits = false;
      chunkExtension = false;
    }
    return c == '\r' || c == '\n';
  }
  if (c == '\n') {
    // After the last chunk only trailer lines follow; they are read as
    // data, like anything that is not framing.
    chunkPart = kChunkData;
    if (chunkLeft == 0)
      chunkLeft = UINT64_MAX;
    return true;
  }
  const int digit = LogMaskParts::hexValue(c);
  if (!chunkExtension && digit >= 0) {
    chunkLeft =
        chunkLeft > (UINT64_MAX >> 8) ? UINT64_MAX : chunkLeft * 16 + static_cast<uint64_t>(digit);
    chunkDigits = true;
    return true;
  }
  // Once the size stands, the rest of its line (extensions, quoted strings
  // and any byte value) is framing.
  if (chunkDigits || chunkExtension || c == ';') {
    chunkExtension = true;
    return true;
  }
  return c == '\r' || c == ' ' || c == '\t';
}

std::string SecretMasker::maskChunked(const std::string& piece) {
  State& state = *state_;
  LogMaskParts::MaskedOutput out;
  out.text.reserve(piece.size() + 16);
  size_t at = 0;
  while (at < piece.size()) {
    if (state.chunkPart == State::kChunkData) {
      const size_t length =
          static_cast<size_t>(std::min<uint64_t>(state.chunkLeft, piece.size() - at));
      state.scan(state.authorization.mask(piece.substr(at, length)), 0, out);
      at += length;
      state.chunkLeft -= length;
      if (state.chunkLeft == 0)
        state.chunkPart = State::kChunkDataEnd;
      continue;
    }
    if (!state.chunkFraming(piece[at])) {
      // Not the framing of a chunked body: everything from here on is masked
      // as a plain stream.
      state.chunkPart = State::kChunkData;
      state.chunkLeft = UINT64_MAX;
      continue;
    }
    out.text += piece[at];
    ++at;
  }
  return out.text;
}

}  // namespace KivoLicenseService
