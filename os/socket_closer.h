// Closing a live TCP connection of this machine from outside its owner.
//
// The connection-close commands reset every established connection of the
// machine or of one process. Where the system this firewall was designed for
// deletes the connection's row from its TCP table, Linux destroys the socket
// through the kernel's sock_diag interface (SOCK_DESTROY, the request `ss -K`
// makes): the kernel sends the peer a reset and the owner's next call fails.
// It needs CAP_NET_ADMIN and a kernel built with INET_DIAG_DESTROY.
//
// The outcome keeps the shape the callers count by: closed, refused for lack
// of rights (EPERM or EACCES: "denied"), gone (ENOENT: the connection ended
// between the table's reading and the request, which is what closing it
// wanted), or failed for any other reason (the kernel cannot destroy
// sockets, ...). The
// request names the socket by its four-tuple only; a connection bound to a
// device other than the default is not found and counts as failed.
//
// A FakeSocketCloser with scripted outcomes per connection stands in for
// tests and records every request in order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/poison_lock.h"
#include "common/result.h"
#include "os/conn_table.h"

namespace quarnel::os {

enum class CloseOutcome : std::uint8_t { Closed, Denied, Failed, Gone };

struct CloseResult {
  CloseOutcome outcome = CloseOutcome::Failed;
  int os_code = 0;  // the system's error number when not closed
};

class SocketCloser {
 public:
  virtual ~SocketCloser() = default;
  // Closes the TCP connection between `local` and `remote` (one family).
  virtual CloseResult close_tcp(const TableEndpoint& local, const TableEndpoint& remote) = 0;
};

// The outcome of an error number of the destroy request: 0 is Closed,
// EPERM and EACCES are Denied, ENOENT is Gone, everything else Failed.
CloseResult close_result_of(int error_number);

// SOCK_DESTROY through NETLINK_SOCK_DIAG; one netlink socket per request.
class SockDiagCloser final : public SocketCloser {
 public:
  CloseResult close_tcp(const TableEndpoint& local, const TableEndpoint& remote) override;
};

// The process's closer (a SockDiagCloser).
SocketCloser& system_socket_closer();

class FakeSocketCloser final : public SocketCloser {
 public:
  CloseResult close_tcp(const TableEndpoint& local, const TableEndpoint& remote) override;
  // The outcome for a connection; unscripted connections get `fallback`.
  void script(const TableEndpoint& local, const TableEndpoint& remote, CloseResult result);
  void set_fallback(CloseResult result);
  std::vector<TcpTuple> requests() const;

 private:
  struct Script {
    std::vector<std::pair<TcpTuple, CloseResult>> outcomes;
    CloseResult fallback{CloseOutcome::Closed, 0};
    std::vector<TcpTuple> requests;
  };
  mutable common::PoisonMutex<Script> script_;
};

}  // namespace quarnel::os
