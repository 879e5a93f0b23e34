// Opening an Asio socket with close-on-exec set from the start.
//
// Asio's own `open` makes a descriptor that every child process inherits,
// and the engine starts children (the network cmdlets): a child holding a
// copy of a socket keeps its port bound after the engine has let go of it.
// This opens the descriptor with SOCK_CLOEXEC and hands it to the Asio
// object, so there is no moment at which a fork could copy it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace quarnel::common {

template <typename Socket, typename Protocol>
void open_cloexec(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace quarnel::common
