#ifndef KIVOLICENSECORE_SOCKETOWNER_H_
#define KIVOLICENSECORE_SOCKETOWNER_H_

#include <sys/types.h>

#include <string>

namespace KivoLicenseCore {

// Finds the user id that owns the socket at the other end of the connected
// TCP socket `fd`, when that end is on this machine (IPv4 or IPv6, loopback
// or not). The other end is looked up by the exact address pair of the
// connection, so a socket elsewhere on the same ports is never mistaken for
// it.
//
// The owner is the user that created that socket; for a connection still
// waiting in a listener's handshake queue it is the listener's owner. A
// closing socket that already dropped its owner (TIME_WAIT and the like)
// gives no owner.
//
// Returns false, with a one-line reason in `error` and `owner` unchanged,
// when `fd` is not a connected TCP socket, when no socket of this machine
// holds the other end (it closed meanwhile, or it is on another host), and
// when the lookup itself fails. Never a guess: a caller that admits only
// one user treats false as "not that user".
//
// Thread safe: each call uses a netlink socket of its own and waits at most
// about a second for the kernel's answer. Neither logs nor throws.
bool peerSocketOwner(int fd, uid_t& owner, std::string& error);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_SOCKETOWNER_H_
