// Extractors for remote-access, file-transfer, storage and database
// protocols.
//
// Each reads one identifying value from the opening messages of its protocol:
// the SSH identification line, the RDP routing cookie, mail and FTP greeting
// banners, the SMB2 share and command, the TFTP file, the rsync module, the
// iSCSI initiator name, and the user (or service) names of MySQL,
// PostgreSQL, SQL Server, MongoDB, Oracle, Redis and memcached. All are pure
// functions of the payload bytes that never read past them; a malformed,
// truncated or foreign message gives nothing. Passwords that sit next to the
// user names (Redis AUTH, SASL PLAIN, SCRAM) are never read.
#pragma once

#include <optional>
#include <string>

#include "common/bytes.h"
#include "config/enums.h"

namespace quarnel::protocol {

std::optional<std::string> ssh_banner_line(common::ByteView d);
// The same written into `out` (replaced, its capacity kept): false, and
// `out` empty, when there is none.
bool ssh_banner_line_into(common::ByteView d, std::string& out);
std::optional<std::string> rdp_cookie_value(common::ByteView d);
// The first line of an SMTP, FTP, IMAP or POP3 server greeting; other
// protocols give nothing.
std::optional<std::string> service_greeting_banner(common::ByteView d, config::L7Protocol protocol);
// SMB2 TREE_CONNECT request path, e.g. \\server\share.
std::optional<std::string> smb_tree_connect_share(common::ByteView d);
// SMB2 request command name ("negotiate" ... "oplock-break").
std::optional<std::string> smb_command_name(common::ByteView d);
// TFTP read or write request: "read:<file>" or "write:<file>".
std::optional<std::string> tftp_request_file(common::ByteView d);
std::optional<std::string> rsync_module_name(common::ByteView d);
std::optional<std::string> iscsi_initiator_name(common::ByteView d);
std::optional<std::string> mysql_login_user(common::ByteView d);
std::optional<std::string> postgres_startup_user(common::ByteView d);
std::optional<std::string> mssql_login_user(common::ByteView d);
std::optional<std::string> mongodb_sasl_user(common::ByteView d);
std::optional<std::string> oracle_service_name(common::ByteView d);
std::optional<std::string> redis_auth_user(common::ByteView d);
// memcached verb and key: "get:session42".
std::optional<std::string> memcached_command(common::ByteView d);

}  // namespace quarnel::protocol
