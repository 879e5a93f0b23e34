// Extractors for industrial (operational-technology) protocols.
//
// Controllers are judged by what they are asked to do, so each extractor
// names the function, service or command of the first request in a payload:
// Modbus/TCP, DNP3, S7comm, IEC 60870-5-104, BACnet/IP, EtherNet/IP and the
// OPC UA Hello endpoint. A code without a name is written with a prefix and
// its number ("fn-90", "fn-0x99", "type-36", "svc-2") so rules can still
// match it. Pure functions; nothing is read past the payload.
#pragma once

#include <optional>
#include <string>

#include "common/bytes.h"

namespace quarnel::protocol {

std::optional<std::string> modbus_function_name(common::ByteView d);
std::optional<std::string> dnp3_function_name(common::ByteView d);
std::optional<std::string> s7comm_function_name(common::ByteView d);
std::optional<std::string> iec104_type_name(common::ByteView d);
std::optional<std::string> bacnet_service_name(common::ByteView d);
std::optional<std::string> enip_command_name(common::ByteView d);
std::optional<std::string> opcua_endpoint_url(common::ByteView d);

}  // namespace quarnel::protocol
