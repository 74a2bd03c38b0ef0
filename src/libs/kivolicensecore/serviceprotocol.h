#ifndef KIVOLICENSECORE_SERVICEPROTOCOL_H_
#define KIVOLICENSECORE_SERVICEPROTOCOL_H_

#include <cstddef>
#include <cstdint>

// What the tool and the license service agree on: the files through which
// they find each other and the framing of their TCP exchange. Both the
// client library and the bundled service take these from here, so the two
// sides cannot drift apart.
namespace KivoLicenseCore {

// Files in the service's data directory (and, for the port file and the
// service lock, in the fixed second place).
inline constexpr char kPortFileName[] = "kivolicd.port";
inline constexpr char kServiceLockFileName[] = "kivolicd.lock";
inline constexpr char kSettingsFileName[] = "kivolicd.ini";
inline constexpr char kClientLockFileName[] = "cip.lock";

// Services matching this requirement speak the older form: requests without
// a header word, replies without a frame.
inline constexpr char kOlderProtocolRequirement[] = "<3.4.0";

// A framed request starts with the big-endian word (version | this bit).
inline constexpr uint32_t kProtocolHeaderBit = 0x80000000u;
inline constexpr int32_t kProtocolVersion = 1;
inline constexpr uint32_t kProtocolHeader = kProtocolHeaderBit | kProtocolVersion;

// Largest payload of a framed reply and of an unframed one.
inline constexpr size_t kMaxFramedPayload = 65536;
inline constexpr size_t kMaxUnframedPayload = 4096;
// Largest request, header word included, that the service reads.
inline constexpr size_t kMaxRequestBytes = 65536;

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_SERVICEPROTOCOL_H_
