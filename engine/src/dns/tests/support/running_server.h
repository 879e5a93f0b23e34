// The local DNS server on loopback ports chosen by the system, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "dns/server.h"
#include "os/process.h"

namespace quarnel::dns::testing {

using namespace std::chrono_literals;

// The server on loopback ports chosen by the system, driven by two runtime
// threads, stopped through its cancellation token.
class RunningServer {
 public:
  RunningServer(std::shared_ptr<DnsResolver> resolver, DnsServerOptions options = {}, std::uint16_t port = 0)
      : work_(ctx_.get_executor()) {
    options.on_listening = [this](std::string_view transport, std::string_view ip, std::uint16_t p) {
      std::lock_guard lock(mu_);
      ports_[std::string(transport) + " " + std::string(ip)] = p;
      cv_.notify_all();
    };
    boost::asio::co_spawn(ctx_, start_dns_server(std::move(resolver), token_, ok_, port, std::move(options)),
                          [this](std::exception_ptr) {
                            std::lock_guard lock(mu_);
                            ended_ = true;
                            cv_.notify_all();
                          });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~RunningServer() {
    stop();
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // Port of "udp 127.0.0.1", "tcp ::1" ...; 0 when it never came up.
  std::uint16_t port(const std::string& key, std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return ports_.contains(key) || ended_; });
    return ports_.contains(key) ? ports_[key] : 0;
  }
  bool wait_ended(std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return ended_; });
  }
  void stop() {
    token_.cancel();
    wait_ended();
  }
  bool proxy_ok() const { return ok_->load(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  common::CancellationToken token_;
  std::shared_ptr<std::atomic<bool>> ok_ = std::make_shared<std::atomic<bool>>(true);
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::uint16_t> ports_;
  bool ended_ = false;
};

// A running server once both UDP listeners listen (each makes its receive
// buffers before it says so, so the first query is not spent on set-up);
// null when they did not come up.
inline std::unique_ptr<RunningServer> running_udp_server(std::shared_ptr<DnsResolver> resolver,
                                                         DnsServerOptions options = {}, std::uint16_t port = 0) {
  auto server = std::make_unique<RunningServer>(std::move(resolver), std::move(options), port);
  if (server->port("udp 127.0.0.1") == 0 || server->port("udp ::1") == 0) return nullptr;
  return server;
}

// dig (bind9-dnsutils, installed by bootstrap) against the running server.
inline std::string dig(std::vector<std::string> args) {
  os::PosixProcessRunner runner;
  std::vector<std::string> argv = {"dig", "+tries=1", "+time=3"};
  argv.insert(argv.end(), args.begin(), args.end());
  os::RunOptions options;
  options.timeout = std::chrono::seconds(20);
  auto out = runner.run(argv, options);
  if (!out) return "dig could not run: " + out.error().message;
  return out->out;
}

}  // namespace quarnel::dns::testing
