// The forwarders' real peers for tests, all on loopback: rsyslog (imudp and
// imtcp, every raw message written to a file) for the CEF lines, and a
// Python http.server (optionally with ssl) that records each HEC, bulk and
// webhook request and parses its body with Python's JSON reader. Names the
// forwarders are given map to 127.0.0.1 through an injected resolver, and
// the address screen lets loopback through (nothing else internal).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cancel.h"
#include "common/channel.h"
#include "common/testing/eventually.h"
#include "common/testing/project_file.h"
#include "common/testing/scratch.h"
#include "common/testing/test_ca.h"
#include "core/address.h"
#include "monitors/forward_endpoint.h"
#include "wire/packet_event.h"

extern char** environ;

namespace quarnel::monitors::testing {

namespace fs = std::filesystem;

// The network of a test: every name in `names` resolves to 127.0.0.1,
// others fail; loopback counts as outside, every other internal address
// is still refused.
inline ForwardNet loopback_net(std::set<std::string> names, std::string ca_pem = {}) {
  ForwardNet net;
  net.resolve = [names = std::move(names)](const std::string& host,
                                           std::uint16_t) -> common::Result<std::vector<config::IpAddress>> {
    if (!names.contains(host)) return common::fail("Name or service not known");
    return std::vector<config::IpAddress>{config::IpAddress::v4(127, 0, 0, 1)};
  };
  net.is_internal = [](const config::IpAddress& a) {
    if (a.is_v4() && a.bytes[0] == 127) return false;
    return core::is_internal_or_reserved_address(a);
  };
  net.ca_pem = std::move(ca_pem);
  net.connect_timeout = std::chrono::milliseconds(2000);
  net.http_timeout = std::chrono::milliseconds(5000);
  return net;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child program started with an argument vector, ended with SIGTERM.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

inline bool wait_for(const std::function<bool()>& done) { return common::testing::eventually(done); }

// The Python receiver; `tls` serves a certificate for "hooks.test" and
// "siem.test" issued by `ca`.
class HttpReceiver {
 public:
  explicit HttpReceiver(const common::testing::TestCa* ca = nullptr) {
    std::vector<std::string> argv = {"python3",
                                     common::testing::project_file("desk/src/monitors/tests/data/forward_receiver.py"),
                                     dir_.path().string()};
    if (ca) {
      const auto cert = ca->issue({"hooks.test", "siem.test"});
      std::ofstream(dir_.path() / "cert.pem") << cert.cert_pem;
      std::ofstream(dir_.path() / "key.pem") << cert.key_pem;
      argv.push_back((dir_.path() / "cert.pem").string());
      argv.push_back((dir_.path() / "key.pem").string());
    }
    child_ = std::make_unique<Child>(argv);
    // Python with its TLS module can take many seconds to start on a loaded machine.
    if (wait_for([&] { return fs::exists(dir_.path() / "port"); }))
      port_ = std::stoi(read_text(dir_.path() / "port"));
  }
  int port() const { return port_; }
  void set_status(int status) { std::ofstream(dir_.path() / "status") << status; }
  void set_bulk_errors() { std::ofstream(dir_.path() / "bulk_errors") << "1"; }
  // Documents whose destination port is a multiple of three fail their first arrival.
  void set_bulk_fail_once() { std::ofstream(dir_.path() / "bulk_fail_once") << "1"; }
  // Seconds to wait before answering (after the request is recorded).
  void set_delay(double seconds) { std::ofstream(dir_.path() / "delay") << seconds; }
  // Answer a padded body of this many bytes.
  void set_answer_bytes(std::size_t bytes) { std::ofstream(dir_.path() / "answer_bytes") << bytes; }
  // The recorded requests, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_text(dir_.path() / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  bool wait_requests(std::size_t n) const {
    return wait_for([&] { return requests().size() >= n; });
  }

 private:
  common::testing::ScratchDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// A loopback port nothing listens on at the moment (of the given type).
inline std::uint16_t free_port(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  ::close(fd);
  return ntohs(at.sin_port);
}

// rsyslogd in the foreground with a configuration of its own: UDP and TCP
// inputs on loopback, each raw message (control characters kept) appended
// with a line feed to one file. `Defaults` keeps rsyslog's own message size
// limits (8 KiB), as an operator's collector has them.
class Rsyslog {
 public:
  enum class Limits { Large, Defaults };
  explicit Rsyslog(Limits limits = Limits::Large) : udp_port_(free_port(SOCK_DGRAM)), tcp_port_(free_port(SOCK_STREAM)) {
    const fs::path d = dir_.path();
    std::ofstream(d / "rsyslog.conf")
        << "global(workDirectory=\"" << d.string() << "\""
        << (limits == Limits::Large ? " maxMessageSize=\"256k\"" : "") << "\n"
        << "       parser.escapeControlCharactersOnReceive=\"off\")\n"
        << "module(load=\"imudp\")\nmodule(load=\"imtcp\"" << (limits == Limits::Large ? " maxFrameSize=\"262144\"" : "")
        << ")\n"
        << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
        << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << udp_port_ << "\")\n"
        << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tcp_port_ << "\")\n"
        << "*.* action(type=\"omfile\" file=\"" << (d / "cef.log").string() << "\" template=\"raw\")\n";
    const std::string binary = fs::exists("/usr/sbin/rsyslogd") ? "/usr/sbin/rsyslogd" : "rsyslogd";
    child_ = std::make_unique<Child>(std::vector<std::string>{binary, "-n", "-f", (d / "rsyslog.conf").string(), "-i",
                                                              (d / "rsyslogd.pid").string()});
    // Ready once the TCP input accepts (both inputs open at start-up).
    ready_ = wait_for([&] {
      auto at = parse_socket_address("127.0.0.1:" + std::to_string(tcp_port_));
      return at && probe_tcp(*at, std::chrono::milliseconds(200)).has_value();
    });
  }
  bool ready() const { return ready_; }
  std::uint16_t udp_port() const { return udp_port_; }
  std::uint16_t tcp_port() const { return tcp_port_; }
  // What rsyslog wrote, once it holds at least `lines` lines.
  std::string logged(std::size_t lines) const {
    const fs::path file = dir_.path() / "cef.log";
    wait_for([&] {
      const std::string text = read_text(file);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    });
    return read_text(file);
  }
  // The lines rsyslog has written so far.
  std::size_t lines_now() const {
    const std::string text = read_text(dir_.path() / "cef.log");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  common::testing::ScratchDir dir_;
  std::uint16_t udp_port_;
  std::uint16_t tcp_port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// Runs a forwarder thread (`run` with its receiving end and a stop token),
// gives it `events`, and stops it once `receiver` has a request in flight
// (its `requests`-th since it started): how long the stop took to end the
// thread, or none when no request came.
template <typename Run>
std::optional<std::chrono::milliseconds> stop_during_request(const HttpReceiver& receiver, std::size_t capacity,
                                                             const std::vector<wire::SharedPacketEvent>& events,
                                                             Run run, std::size_t requests = 1) {
  auto [tx, rx] = common::make_channel<wire::SharedPacketEvent>(capacity);
  common::CancellationToken stop;
  std::thread forwarder([&, rx = std::move(rx)]() mutable { run(std::move(rx), stop); });
  for (const auto& e : events) (void)tx.try_send(e);
  const bool in_flight = receiver.wait_requests(requests);
  const auto begin = std::chrono::steady_clock::now();
  stop.cancel();
  forwarder.join();
  if (!in_flight) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

// A flow event with the fields the formats read.
inline wire::WirePacketEvent flow_event(std::string verdict = "Drop") {
  wire::WirePacketEvent e;
  e.kind = "flow";
  e.src = "10.0.0.5:51000";
  e.dst = "203.0.113.7:443";
  e.protocol = "TCP";
  e.verdict = std::move(verdict);
  e.direction = "Outbound";
  e.dst_port = 443;
  e.timestamp_ms = 1'700'000'000'123;
  return e;
}

inline wire::SharedPacketEvent shared(wire::WirePacketEvent e) {
  return std::make_shared<const wire::WirePacketEvent>(std::move(e));
}

}  // namespace quarnel::monitors::testing
