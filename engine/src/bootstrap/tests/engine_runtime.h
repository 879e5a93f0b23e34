// The engine's runtime in tests: an io_context of two threads, as the
// desktop's bridge runs one, that starts the engine and hands back its
// handles; the stop a termination signal brings; and the scratch folders the
// engine's machine state goes to.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bootstrap/engine_bootstrap.h"
#include "common/testing/scoped_env.h"

namespace quarnel::bootstrap::testing {

// Points the machine-wide folders (ProgramData, the user's application data)
// and the simulated interface-DNS state into `dir`, and keeps the packet
// capture's driver out of reach, for as long as `env` lives.
inline void use_scratch_machine(common::testing::ScopedEnv& env, const std::filesystem::path& dir) {
  env.set("ProgramData", (dir / "programdata").string());
  env.set("LOCALAPPDATA", (dir / "local").string());
  env.set("APPDATA", (dir / "roaming").string());
  env.set("QUARNEL_INTERFACE_DNS_STATE", (dir / "interface-dns.json").string());
  env.set("QUARNEL_DISABLE_WINDIVERT", "true");
}

// The engine's defaults with nothing leaving the machine: no upstream, no
// blocklist download, the DNS listeners on free ports, the rules file in `dir`.
inline config::Config loopback_engine_config(const std::filesystem::path& dir) {
  config::Config cfg = config::default_engine_config();
  cfg.rules_path = dir / "rules.toml";
  cfg.dns.profile = config::DnsProfile::Custom;
  cfg.dns.dot_servers.clear();
  cfg.dns.doq_servers.clear();
  cfg.dns.doh_servers.clear();
  cfg.dns.blocklist_url.clear();
  cfg.dns.proxy_port = 0;
  cfg.engine.shard_count = 2;
  return cfg;
}

class Runtime {
 public:
  Runtime() {
    // The runtime's event loop (epoll, its wake-up and timer descriptors)
    // is made on its first timer or socket and lives as long as the
    // runtime: made here, it is the runtime's from the start, not something
    // an engine run seems to leave behind.
    boost::asio::steady_timer make_reactor(ctx_);
    // Likewise the one thread Asio gives a runtime for name lookups (the
    // DoT upstreams look their servers up through it when no address was
    // pinned): started by the first lookup, kept until the runtime goes.
    {
      boost::asio::ip::tcp::resolver resolver(ctx_);
      bool looked_up = false;
      resolver.async_resolve("localhost", "53", [&](const boost::system::error_code&, const auto&) { looked_up = true; });
      while (!looked_up) ctx_.run_one();
    }
    for (auto& t : threads_) t = std::thread([this] { ctx_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  EngineHandles start(std::shared_ptr<core::EngineRuleList> rules, common::CancellationToken cancel,
                      EngineBootstrapDeps deps) {
    auto [tx, rx] = core::make_monitor_channel();
    monitor_rx = std::move(rx);
    std::promise<EngineHandles> done;
    auto result = done.get_future();
    boost::asio::co_spawn(ctx_, run_engine_bootstrap(std::move(rules), std::move(tx), cancel, {}, std::move(deps)),
                          [&done](std::exception_ptr e, EngineHandles h) {
                            if (e)
                              done.set_exception(e);
                            else
                              done.set_value(std::move(h));
                          });
    return result.get();
  }

  // Sends SIGTERM to the process and stops the engine the way a service
  // does on it: the handler only notes the signal (all it may safely do),
  // and the thread that waits for it (never a runtime thread) fires the
  // engine's token and runs `stop_engine`. True when the signal arrived and
  // nothing of the engine is left running.
  static bool stop_by_signal(EngineHandles& handles) {
    static std::atomic<bool> terminated{false};
    terminated.store(false);
    struct sigaction on_term {}, previous {};
    on_term.sa_handler = [](int) { terminated.store(true); };
    ::sigemptyset(&on_term.sa_mask);
    if (::sigaction(SIGTERM, &on_term, &previous) != 0) return false;
    bool arrived = ::kill(::getpid(), SIGTERM) == 0;
    for (int i = 0; arrived && !terminated.load() && i < 1000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    arrived = arrived && terminated.load();
    ::sigaction(SIGTERM, &previous, nullptr);
    if (!arrived) return false;
    handles.cancel.cancel();
    return stop_engine(handles);
  }

  common::Receiver<core::FlowEvent> monitor_rx;

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(ctx_);
  std::thread threads_[2];
};

}  // namespace quarnel::bootstrap::testing
