// The engine service as the client relies on it, for tests and the
// operator's trials: a write pipe (protocol 2 handshake, a session token,
// one write checked against it, ok or the service's refusal) and a
// telemetry pipe (newline-delimited JSON lines, sent at once, slowly, or
// followed by silence while the pipe stays open). Built on the scripted
// pipe server; it lives in a private pipe directory chosen by the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "transport/pipe_transport.h"
#include "transport/tests/fake_pipe_server.h"

namespace quarnel::transport::testing {

// A write's nonce as the client forms it: `^[0-9a-f]+-[0-9a-f]+-[0-9]+$`.
// A plain scan: a regex compiled the whole regex engine into every unit of
// tests that uses the service.
inline bool nonce_has_its_form(std::string_view nonce) {
  const auto run = [&nonce](bool hex) {
    std::size_t n = 0;
    while (n < nonce.size() && ((nonce[n] >= '0' && nonce[n] <= '9') || (hex && nonce[n] >= 'a' && nonce[n] <= 'f'))) ++n;
    nonce.remove_prefix(n);
    return n > 0;
  };
  const auto dash = [&nonce] {
    if (nonce.empty() || nonce.front() != '-') return false;
    nonce.remove_prefix(1);
    return true;
  };
  return run(true) && dash() && run(true) && dash() && run(false) && nonce.empty();
}

class FakeEngineService {
 public:
  // What the telemetry pipe does after its lines.
  enum class AfterLines : std::uint8_t { close, stay_silent };

  struct Received {
    std::string handshake;  // the frames as sent, byte for byte
    std::string write;
    wire::client::Write decoded;
  };

  explicit FakeEngineService(std::string token = "session-7f3a")
      : token_(std::move(token)),
        write_pipe_(write_role, [this](os::PipeStream& s) { serve_write(s); }) {}
  FakeEngineService(const FakeEngineService&) = delete;
  FakeEngineService& operator=(const FakeEngineService&) = delete;
  ~FakeEngineService() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    telemetry_.reset();
  }

  // Every later write is refused with this message (the service's err).
  void refuse_writes(std::string message) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(message);
  }

  std::vector<Received> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

  // Serves the telemetry pipe: each connection gets `bytes` (lines with
  // their terminators, as the test writes them) in pieces of `piece` bytes
  // with `gap` between pieces, then closes or stays silent.
  void serve_telemetry(std::string bytes, AfterLines after = AfterLines::close,
                       std::chrono::milliseconds gap = std::chrono::milliseconds(0), std::size_t piece = 1 << 20) {
    stop_telemetry();
    telemetry_.emplace(telemetry_role, [this, bytes = std::move(bytes), after, gap, piece](os::PipeStream& s) {
      for (std::size_t off = 0; off < bytes.size(); off += piece) {
        const std::string_view part = std::string_view(bytes).substr(off, piece);
        std::size_t done = 0;
        while (done < part.size()) {
          auto n = s.write_some(part.data() + done, part.size() - done);
          if (!n) return;  // the reader went away
          done += *n;
        }
        if (gap.count() > 0 && wait_stopping(gap)) return;
      }
      if (after == AfterLines::stay_silent) wait_stopping(std::chrono::hours(1));
    });
  }
  // Closes the telemetry pipe, ending a silent session too.
  void stop_telemetry() {
    set_telemetry_stop(true);
    telemetry_.reset();
    set_telemetry_stop(false);
  }

  const std::string& token() const { return token_; }

 private:
  void set_telemetry_stop(bool value) {
    {
      std::lock_guard lock(mu_);
      telemetry_stop_ = value;
    }
    cv_.notify_all();
  }
  // True when the telemetry pipe or the whole service is being torn down.
  bool wait_stopping(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return stopping_ || telemetry_stop_; });
  }

  static std::optional<std::string> raw_frame(os::PipeStream& s) {
    auto frame = wire::read_frame(s, wire::max_request_payload);
    if (!frame || !*frame) return std::nullopt;
    return std::move(**frame);
  }

  void serve_write(os::PipeStream& s) {
    auto hs_text = raw_frame(s);
    if (!hs_text) return;
    auto hs = wire::decode_client_msg(*hs_text);
    const auto* handshake = hs ? std::get_if<wire::client::Handshake>(&*hs) : nullptr;
    if (handshake == nullptr || handshake->proto != write_proto) {
      reply(s, wire::server::Err{"expected a protocol 2 handshake"});
      return;
    }
    reply(s, wire::server::WriteHandshakeAck{write_proto, token_});
    auto write_text = raw_frame(s);
    if (!write_text) return;
    auto msg = wire::decode_client_msg(*write_text);
    const auto* write = msg ? std::get_if<wire::client::Write>(&*msg) : nullptr;
    if (write == nullptr || write->envelope.auth != nlohmann::json(token_) || write->envelope.seq != 1 ||
        !nonce_has_its_form(write->envelope.nonce)) {
      reply(s, wire::server::Err{"write refused: bad session"});
      return;
    }
    std::optional<std::string> refusal;
    {
      std::lock_guard lock(mu_);
      writes_.push_back(Received{*hs_text, *write_text, *write});
      refusal = refusal_;
    }
    if (refusal)
      reply(s, wire::server::Err{*refusal});
    else
      reply(s, wire::server::Ok{nlohmann::json{{"applied", true}}});
  }

  std::string token_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool telemetry_stop_ = false;
  std::optional<std::string> refusal_;
  std::vector<Received> writes_;
  FakePipeServer write_pipe_;
  std::optional<FakePipeServer> telemetry_;
};

}  // namespace quarnel::transport::testing
