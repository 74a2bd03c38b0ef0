#ifndef KIVOLICENSECORE_SOCKETOWNER_H_
#define KIVOLICENSECORE_SOCKETOWNER_H_

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

#include "kivolicensecore/uniquesocket.h"

namespace KivoLicenseCore {

// A local user as the system names it: the user id on POSIX, the SID of the
// account on Windows.
#ifdef _WIN32
using UserId = std::string;
#else
using UserId = uid_t;
#endif

// The effective user of this process. A Windows process whose token cannot
// be read gets an empty id, which matches no peer.
UserId currentUser();
// The id as log lines show it: "1000", "S-1-5-21-...".
std::string userIdText(const UserId& user);

// The user a service that serves the whole machine runs as, given its port
// file `portFile` in the system's folder (already checked to be the
// administrators' alone): root on POSIX; on Windows the file's owner, as
// the service wrote it. False with the system's text in `error`.
bool systemServiceUser(const std::string& portFile, UserId& user, std::string& error);

// The owner of the file `path` and whether users other than the owner may
// write it (group or others' write bits; on Windows an ACL entry granting
// write access to anyone but the owner, SYSTEM and Administrators). False
// with the system's text in `error`.
bool fileOwner(const std::string& path, UserId& owner, bool& writableByOthers, std::string& error);

// Finds the user that owns the socket at the other end of the connected
// TCP socket `socket`, when that end is on this machine (IPv4 or IPv6, loopback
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
// On Windows the owner is the user of the process that owns the other end
// (the TCP table's owning process and its token), so a process that cannot
// be opened gives no owner; only IPv4 connections are looked up there (the
// service listens on 127.0.0.1), an IPv6 one gives false.
//
// Thread safe: on Linux each call uses a netlink socket of its own and waits
// at most about a second for the kernel's answer. Neither logs nor throws.
bool peerSocketOwner(NativeSocket socket, UserId& owner, std::string& error);

// What peerSocketOwner() finds for one socket: `owner` when `found`, else
// the reason in `error`.
struct PeerOwner {
  bool found = false;
  UserId owner{};
  std::string error;
};

// peerSocketOwner() for each of `sockets`, in the same order. Where the
// lookup reads the system's whole connection table (Windows), the table is
// read once for all of them: a burst of connections accepted together costs
// one read instead of one each, which under Wine takes tens of
// milliseconds. Thread safe; neither logs nor throws.
std::vector<PeerOwner> peerSocketOwners(const std::vector<NativeSocket>& sockets);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_SOCKETOWNER_H_
