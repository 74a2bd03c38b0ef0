#include "kivolicensecore/socketowner.h"

// The kernel's socket table is asked through NETLINK_SOCK_DIAG for the one
// socket with the exact address pair: one request, one answer, no scan of
// every socket as reading /proc/net/tcp would be, and IPv4-mapped IPv6
// pairs are resolved by the kernel.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kivolicensecore/uniquefd.h"

namespace KivoLicenseCore {

namespace {

constexpr int kAnswerTimeoutMs = 1000;
constexpr uint32_t kSequence = 1;

// What the kernel said about one socket.
struct DiagAnswer {
  bool found = false;
  // Only a socket a process created carries its creator; the kernel's
  // stand-ins for handshakes and TIME_WAIT answer with uid 0. They are told
  // apart by the TCP details, which only a full socket has.
  bool fullSocket = false;
  uint8_t state = 0;
  uid_t uid = 0;
};

std::string systemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool connectionEnds(int fd, sockaddr_storage& local, sockaddr_storage& remote, std::string& error) {
  int protocol = 0;
  socklen_t size = sizeof(protocol);
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) {
    error = systemError("Cannot inspect the socket");
    return false;
  }
  if (protocol != IPPROTO_TCP) {
    error = "The socket is not a TCP socket";
    return false;
  }
  size = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    error = systemError("Cannot read the socket's own address");
    return false;
  }
  size = sizeof(remote);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0) {
    error = systemError("Cannot read the address of the other end");
    return false;
  }
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) {
    error = "The socket is neither IPv4 nor IPv6";
    return false;
  }
  return true;
}

// Port and address of `address` into a socket id's fields, all in network
// order as the kernel expects them.
void putEndpoint(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    port = in.sin_port;
    std::memcpy(words, &in.sin_addr, sizeof(in.sin_addr));
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = in6.sin6_port;
    std::memcpy(words, &in6.sin6_addr, sizeof(in6.sin6_addr));
  }
}

// Leaves only the other end's own address in `id`, as a listener sees it.
// An IPv4-mapped address keeps its prefix, so that the kernel still looks
// the pair up as IPv4.
void clearRemoteEnd(inet_diag_sockid& id) {
  const bool mapped =
      id.idiag_src[0] == 0 && id.idiag_src[1] == 0 && id.idiag_src[2] == htonl(0xffff);
  std::memset(id.idiag_dst, 0, sizeof(id.idiag_dst));
  if (mapped)
    id.idiag_dst[2] = htonl(0xffff);
  id.idiag_dport = 0;
}

bool sendQuery(int netlink, int family, const inet_diag_sockid& id, std::string& error) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query = {};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = kSequence;
  query.request.sdiag_family = static_cast<uint8_t>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  query.request.idiag_states = ~0u;
  query.request.id = id;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(query))) {
    error = systemError("Cannot ask the kernel for the socket's owner");
    return false;
  }
  return true;
}

// Receives one datagram from the kernel. Any local process may send to a
// netlink port, so a datagram from another sender is refused; the sender
// address is filled in by the kernel and cannot be forged.
ssize_t receiveFromKernel(int netlink, char* buffer, size_t size, std::string& error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    sockaddr_nl sender = {};
    iovec part = {buffer, size};
    msghdr message = {};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(netlink, &message, MSG_DONTWAIT);
    if (received >= 0) {
      if (sender.nl_pid != 0 || (message.msg_flags & MSG_TRUNC) != 0) {
        error = "Unexpected answer to the socket owner query";
        return -1;
      }
      return received;
    }
    if (errno != EAGAIN && errno != EINTR)
      break;
    // The kernel normally answers within sendto(); wait briefly if not.
    pollfd ready = {netlink, POLLIN, 0};
    if (::poll(&ready, 1, kAnswerTimeoutMs) <= 0) {
      error = "The kernel did not answer the socket owner query";
      return -1;
    }
  }
  error = systemError("Cannot read the kernel's answer");
  return -1;
}

// The one socket described in the answer; its TCP details mark a full
// socket.
void readSocket(const nlmsghdr* header, DiagAnswer& answer) {
  const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  answer = DiagAnswer();
  answer.found = true;
  answer.state = socket->idiag_state;
  answer.uid = socket->idiag_uid;
  int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*socket)));
  for (auto* attribute = reinterpret_cast<const rtattr*>(socket + 1); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == INET_DIAG_INFO)
      answer.fullSocket = true;
  }
}

// NLMSG_OK without its comparison of the unsigned length with a signed int,
// which clang warns about.
bool messageFits(const nlmsghdr* header, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= static_cast<unsigned>(left);
}

bool parseAnswer(const char* buffer, size_t length, const inet_diag_sockid& id, DiagAnswer& answer,
                 std::string& error) {
  int left = static_cast<int>(length);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); messageFits(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_seq != kSequence)
      continue;
    if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      const int code = static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      if (code == -ENOENT) {
        answer = DiagAnswer();
        return true;
      }
      errno = -code;
      error = systemError("The kernel refused the socket owner query");
      return false;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      break;
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (socket->id.idiag_sport != id.idiag_sport || socket->id.idiag_dport != id.idiag_dport)
      break;
    readSocket(header, answer);
    return true;
  }
  error = "Unexpected answer to the socket owner query";
  return false;
}

// Asks for the one socket whose own view of its connection is `id`.
bool askKernel(int family, const inet_diag_sockid& id, DiagAnswer& answer, std::string& error) {
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink.valid()) {
    error = systemError("Cannot open a netlink socket");
    return false;
  }
  if (!sendQuery(netlink.get(), family, id, error))
    return false;
  // An inet_diag_msg with TCP details is well under 1 KiB.
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t received = receiveFromKernel(netlink.get(), buffer, sizeof(buffer), error);
  return received >= 0 && parseAnswer(buffer, static_cast<size_t>(received), id, answer, error);
}

}  // namespace

UserId currentUser() {
  return ::geteuid();
}

bool systemServiceUser(const std::string& /*portFile*/, UserId& user, std::string& /*error*/) {
  user = 0;
  return true;
}

std::string userIdText(const UserId& user) {
  return std::to_string(user);
}

bool fileOwner(const std::string& path, UserId& owner, bool& writableByOthers, std::string& error) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    error = std::strerror(errno);
    return false;
  }
  owner = status.st_uid;
  writableByOthers = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return true;
}

bool peerSocketOwner(NativeSocket fd, UserId& owner, std::string& error) {
  sockaddr_storage local = {};
  sockaddr_storage remote = {};
  if (!connectionEnds(fd, local, remote, error))
    return false;
  // The other end's socket sees the pair the other way round.
  inet_diag_sockid id = {};
  putEndpoint(remote, id.idiag_sport, id.idiag_src);
  putEndpoint(local, id.idiag_dport, id.idiag_dst);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  DiagAnswer answer;
  if (!askKernel(local.ss_family, id, answer, error))
    return false;
  if (answer.found && !answer.fullSocket && answer.state == TCP_SYN_RECV) {
    // Our connect() is done but the other end's handshake is not (a full
    // accept queue delays it): the connection will go to the listener on
    // that address, so its owner is the answer. A lookup with no remote end
    // finds exactly that listener.
    clearRemoteEnd(id);
    if (!askKernel(local.ss_family, id, answer, error))
      return false;
    if (answer.found && answer.state != TCP_LISTEN)
      answer.fullSocket = false;
  } else if (answer.found && answer.state == TCP_LISTEN) {
    // Nothing holds this connection, yet a listener sits on the other
    // end's address: not the other end.
    answer.found = false;
  }
  if (!answer.found) {
    error = "No socket on this machine holds the other end of the connection";
    return false;
  }
  if (!answer.fullSocket) {
    error = "The other end of the connection is closed";
    return false;
  }
  owner = answer.uid;
  return true;
}

// Each lookup asks the kernel for one exact connection: nothing to share.
std::vector<PeerOwner> peerSocketOwners(const std::vector<NativeSocket>& sockets) {
  std::vector<PeerOwner> owners(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i)
    owners[i].found = peerSocketOwner(sockets[i], owners[i].owner, owners[i].error);
  return owners;
}

}  // namespace KivoLicenseCore
