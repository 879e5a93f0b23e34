// The kernel's own limit for bench/dns_peer.sh: a bare batched UDP echo
// server with the DNS server's sockets and batches and no DNS work at all.
//
//   udp_echo PORT THREADS [recvmmsg|uring]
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
// "uring" measures the other kernel path on the same sockets: one io_uring
// per thread (single issuer, task work deferred to the wait), the socket
// registered with it, one multishot recvmsg into a ring of provided buffers,
// and for every datagram a sendmsg from the buffer it came in, all of a
// round's sends submitted with the wait for the next completions in one
// system call. The sends say MSG_DONTWAIT, so each is done (or has failed)
// when the submitting call returns: they post no completion on success, and
// their buffers go back to the ring right after the call. When a round
// brought at least kWaitBatch completions, the next wait asks for that many
// (for at most kWaitLimitNs), so a busy thread enters the kernel once per
// batch rather than once per datagram; after a smaller round it waits for
// one, so an idle echo sleeps. (Without the batched wait this echo answered
// 0.78-0.95 of the recvmmsg echo's rate on one core per round, medians
// 0.83-0.89; with it about the same rate; see the README.)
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

#include <liburing.h>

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

// ---- io_uring ----

constexpr unsigned kRingBuffers = 1024;                 // provided receive buffers (a power of two)
constexpr unsigned kSlotBytes = 2048 + 256;             // header, address and a datagram of kUdpReceiveBuffer
constexpr std::uint64_t kRecvTag = ~std::uint64_t{0};  // user data of the multishot receive
constexpr unsigned kWaitBatch = 32;
constexpr long kWaitLimitNs = 50'000;

struct UringEcho {
  io_uring ring{};
  io_uring_buf_ring* buffers = nullptr;
  std::unique_ptr<std::uint8_t[]> slots;
  std::array<msghdr, kRingBuffers> sends{};
  std::array<iovec, kRingBuffers> send_iov{};
  msghdr recv_msg{};
  unsigned returned = 0;  // buffers handed back since the last advance
  std::array<unsigned short, kRingBuffers> sending{};
  unsigned sending_count = 0;
};

void uring_arm_receive(UringEcho& e) {
  io_uring_sqe* sqe = io_uring_get_sqe(&e.ring);
  if (sqe == nullptr) {  // the queue is full of sends: make room
    io_uring_submit(&e.ring);
    sqe = io_uring_get_sqe(&e.ring);
  }
  if (sqe == nullptr) {
    std::fprintf(stderr, "io_uring: no room to rearm the receive\n");
    std::exit(1);
  }
  io_uring_prep_recvmsg_multishot(sqe, 0, &e.recv_msg, 0);
  sqe->flags |= IOSQE_FIXED_FILE | IOSQE_BUFFER_SELECT;
  sqe->buf_group = 0;
  io_uring_sqe_set_data64(sqe, kRecvTag);
}

void uring_return_buffer(UringEcho& e, unsigned id) {
  io_uring_buf_ring_add(e.buffers, e.slots.get() + std::size_t{id} * kSlotBytes, kSlotBytes, static_cast<unsigned short>(id),
                        io_uring_buf_ring_mask(kRingBuffers), static_cast<int>(e.returned));
  ++e.returned;
}

int uring_echo(int fd) {
  auto echo = std::make_unique<UringEcho>();
  UringEcho& e = *echo;
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
  params.cq_entries = 4 * kRingBuffers;
  if (int err = io_uring_queue_init_params(2 * kRingBuffers, &e.ring, &params); err < 0) {
    std::fprintf(stderr, "io_uring_queue_init: %s\n", std::strerror(-err));
    return 1;
  }
  if (int err = io_uring_register_files(&e.ring, &fd, 1); err < 0) {
    std::fprintf(stderr, "io_uring_register_files: %s\n", std::strerror(-err));
    return 1;
  }
  void* mem = nullptr;
  const std::size_t ring_bytes = kRingBuffers * sizeof(io_uring_buf);
  if (posix_memalign(&mem, 4096, ring_bytes) != 0) return 1;
  std::memset(mem, 0, ring_bytes);
  e.buffers = static_cast<io_uring_buf_ring*>(mem);
  io_uring_buf_ring_init(e.buffers);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uint64_t>(mem);
  reg.ring_entries = kRingBuffers;
  reg.bgid = 0;
  if (int err = io_uring_register_buf_ring(&e.ring, &reg, 0); err < 0) {
    std::fprintf(stderr, "io_uring_register_buf_ring: %s\n", std::strerror(-err));
    return 1;
  }
  e.slots = std::make_unique<std::uint8_t[]>(std::size_t{kRingBuffers} * kSlotBytes);
  for (unsigned i = 0; i < kRingBuffers; ++i) uring_return_buffer(e, i);
  io_uring_buf_ring_advance(e.buffers, static_cast<int>(e.returned));
  e.returned = 0;
  e.recv_msg.msg_namelen = sizeof(sockaddr_in6);
  uring_arm_receive(e);
  __kernel_timespec wait_limit{0, kWaitLimitNs};
  unsigned last_round = 0;
  for (;;) {
    io_uring_cqe* first = nullptr;
    const int submitted = last_round >= kWaitBatch
                              ? io_uring_submit_and_wait_timeout(&e.ring, &first, kWaitBatch, &wait_limit, nullptr)
                              : io_uring_submit_and_wait(&e.ring, 1);
    if (io_uring_sq_ready(&e.ring) == 0) {  // every send was made: their buffers are free again
      for (unsigned i = 0; i < e.sending_count; ++i) uring_return_buffer(e, e.sending[i]);
      e.sending_count = 0;
    }
    if (submitted < 0 && submitted != -EINTR && submitted != -EBUSY && submitted != -EAGAIN && submitted != -ETIME) {
      std::fprintf(stderr, "io_uring_submit_and_wait: %s\n", std::strerror(-submitted));
      return 1;
    }
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&e.ring, head, cqe) {
      ++seen;
      const std::uint64_t tag = io_uring_cqe_get_data64(cqe);
      if (tag != kRecvTag) continue;  // a send failed (its buffer is back already): lost, as UDP allows
      if (!(cqe->flags & IORING_CQE_F_MORE)) uring_arm_receive(e);  // out of buffers, or an error: rearm
      if (cqe->res < 0 || !(cqe->flags & IORING_CQE_F_BUFFER)) continue;
      const unsigned id = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
      std::uint8_t* slot = e.slots.get() + std::size_t{id} * kSlotBytes;
      auto* out = io_uring_recvmsg_validate(slot, cqe->res, &e.recv_msg);
      io_uring_sqe* sqe = out == nullptr || (out->flags & MSG_TRUNC) ? nullptr : io_uring_get_sqe(&e.ring);
      if (sqe == nullptr) {
        uring_return_buffer(e, id);
        continue;
      }
      auto* payload = static_cast<std::uint8_t*>(io_uring_recvmsg_payload(out, &e.recv_msg));
      const unsigned length = io_uring_recvmsg_payload_length(out, cqe->res, &e.recv_msg);
      if (length > 2) payload[2] |= 0x80;
      e.send_iov[id] = iovec{payload, length};
      msghdr& h = e.sends[id];
      h = msghdr{};
      h.msg_name = io_uring_recvmsg_name(out);
      h.msg_namelen = out->namelen;
      h.msg_iov = &e.send_iov[id];
      h.msg_iovlen = 1;
      io_uring_prep_sendmsg(sqe, 0, &h, MSG_DONTWAIT | MSG_NOSIGNAL);
      sqe->flags |= IOSQE_FIXED_FILE | IOSQE_CQE_SKIP_SUCCESS;
      e.sending[e.sending_count++] = static_cast<unsigned short>(id);
      io_uring_sqe_set_data64(sqe, id);
    }
    io_uring_cq_advance(&e.ring, seen);
    last_round = seen;
    if (e.returned != 0) {
      io_uring_buf_ring_advance(e.buffers, static_cast<int>(e.returned));
      e.returned = 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--batch") == 0) {
    std::cout << kUdpBatch << '\n';  // for the script, which gives the peers the same batch
    return 0;
  }
  const bool uring = argc == 4 && std::strcmp(argv[3], "uring") == 0;
  if (argc != 3 && !(argc == 4 && (uring || std::strcmp(argv[3], "recvmmsg") == 0))) {
    std::fprintf(stderr, "usage: %s PORT THREADS [recvmmsg|uring]\n", argv[0]);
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
  for (int fd : fds) {
    if (uring) std::thread([fd] { std::exit(uring_echo(fd)); }).detach();
    else std::thread(echo, fd).detach();
  }
  std::cout << "ready" << std::endl;
  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}
