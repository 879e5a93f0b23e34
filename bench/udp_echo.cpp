// The kernel's own limit for bench/dns_peer.sh: a bare batched UDP echo
// server with the DNS server's sockets and batches and no DNS work at all.
//
//   udp_echo PORT THREADS
//   udp_echo --batch      prints the batch and exits
//
// THREADS receive threads, each with a socket of its own on 127.0.0.1:PORT
// (shared with SO_REUSEPORT when more than one), made with the same options
// as the DNS server's UDP listener (`apply_udp_listener_options`, a 4 MiB
// receive buffer as the script gives our server) and the same batch
// (`kUdpBatch` datagrams per recvmmsg with MSG_WAITFORONE, one sendmmsg with
// MSG_DONTWAIT for the replies). Each datagram goes back as it came, with
// the QR bit set so that the load generators count it as an answer to its
// query. Nothing is copied: the replies are sent from the receive buffers.
// Whatever our server spends beyond this per query is its own work.
//
// Prints "ready" once every socket is bound; stops on SIGINT/SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "dns/server.h"

namespace {

using quarnel::dns::kUdpBatch;
using quarnel::dns::kUdpReceiveBuffer;

constexpr int kReceiveBufferBytes = 4 << 20;  // as dns_peer_server asks for

struct Buffers {
  std::array<std::array<std::uint8_t, kUdpReceiveBuffer>, kUdpBatch> data;
  std::array<sockaddr_storage, kUdpBatch> from;
  std::array<iovec, kUdpBatch> iov;
  std::array<mmsghdr, kUdpBatch> msgs;
};

void echo(int fd) {
  auto buffers = std::make_unique<Buffers>();
  Buffers& b = *buffers;
  for (;;) {
    for (std::size_t i = 0; i < kUdpBatch; ++i) {
      b.iov[i] = iovec{b.data[i].data(), b.data[i].size()};
      msghdr& h = b.msgs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &b.from[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &b.iov[i];
      h.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(fd, b.msgs.data(), kUdpBatch, MSG_WAITFORONE, nullptr);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
      std::perror("recvmmsg");
      return;
    }
    for (int i = 0; i < got; ++i) {
      if (b.msgs[i].msg_len > 2) b.data[i][2] |= 0x80;
      b.iov[i].iov_len = b.msgs[i].msg_len;
    }
    int sent = 0;
    while (sent < got) {
      const int n = ::sendmmsg(fd, b.msgs.data() + sent, static_cast<unsigned>(got - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += n;
      else if (n < 0 && errno == EINTR) continue;
      else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // lost, as the DNS server does
      else ++sent;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--batch") == 0) {
    std::cout << kUdpBatch << '\n';  // for the script, which gives the peers the same batch
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT THREADS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int threads = std::atoi(argv[2]);
  if (port <= 0 || port > 65535 || threads <= 0 || threads > 256) {
    std::fprintf(stderr, "bad port or thread count\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<int> fds;
  for (int i = 0; i < threads; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::perror("socket");
      return 1;
    }
    if (const int err = quarnel::dns::apply_udp_listener_options(fd, AF_INET, kReceiveBufferBytes, threads > 1)) {
      std::fprintf(stderr, "socket options: %s\n", std::strerror(err));
      return 1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::perror("bind");
      return 1;
    }
    fds.push_back(fd);
  }
  for (int fd : fds) std::thread(echo, fd).detach();
  std::cout << "ready" << std::endl;
  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}
