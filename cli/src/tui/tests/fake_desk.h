// The desktop application's control pipe as the terminal interface polls
// it: each connection gets the handshake and one answer, the status, rules
// or intel value the test chose.
#pragma once

#include <nlohmann/json.hpp>

#include "transport/tests/fake_pipe_server.h"

namespace quarnel::tui::testing {

inline transport::testing::FakePipeServer::Session desk_answering(nlohmann::json status, nlohmann::json rules,
                                                                  nlohmann::json intel) {
  return [status = std::move(status), rules = std::move(rules), intel = std::move(intel)](os::PipeStream& s) {
    if (!transport::testing::next_request(s)) return;
    transport::testing::reply(s, wire::server::HandshakeAck{1, "1.0.3"});
    auto request = transport::testing::next_request(s);
    if (!request) return;
    const nlohmann::json& data = std::holds_alternative<wire::client::Status>(*request)  ? status
                                 : std::holds_alternative<wire::client::Rules>(*request) ? rules
                                                                                          : intel;
    transport::testing::reply(s, wire::server::Ok{data});
  };
}

}  // namespace quarnel::tui::testing
