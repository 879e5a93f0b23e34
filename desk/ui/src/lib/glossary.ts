// The Inspector's protocol explainer: a short card per protocol, looked up by
// the flow's L7 protocol, then its transport protocol, then "unknown".

export interface GlossaryEntry {
  title: string;
  subtitle: string;
  body: string[];
  watch: string;
}

const E = (title: string, subtitle: string, body: string[], watch: string): GlossaryEntry => ({ title, subtitle, body, watch });

const ENTRIES: ReadonlyArray<[readonly string[], GlossaryEntry]> = [
  [["tcp"], E("TCP — Transmission Control Protocol", "Reliable, ordered byte stream over IP. The workhorse of the web.",
    ["A three-way handshake (SYN, SYN-ACK, ACK) opens the connection; sequence numbers and acknowledgements let lost segments be resent in order."],
    "Connections to unusual ports, or many short connections to many ports from one process.")],
  [["udp"], E("UDP — User Datagram Protocol", "Connectionless, unreliable datagram delivery. Fast and fire-and-forget.",
    ["Each datagram stands alone: no handshake, no retransmission. DNS, QUIC, VoIP and games use it for low latency."],
    "Steady UDP to odd ports can be tunnelling or exfiltration.")],
  [["icmp"], E("ICMP — Internet Control Message Protocol", "Control + error messages. The protocol behind ping and traceroute.",
    ["Routers and hosts report unreachable destinations, expired TTLs and echo replies with it."],
    "Large or frequent echo payloads can carry tunnelled data.")],
  [["dns"], E("DNS — Domain Name System", "Resolves human-readable names to IP addresses. Almost always over UDP/53.",
    ["A resolver asks for records (A, AAAA, CNAME, TXT…) and caches the answers for their TTL."],
    "Long random-looking names or many TXT queries: possible tunnelling or DGA malware.")],
  [["tls"], E("TLS — Transport Layer Security", "Encryption + identity for transports. The 'S' in HTTPS.",
    ["The handshake agrees a cipher and checks the server's certificate; the SNI names the host in the clear."],
    "Old versions (TLS 1.0/1.1), self-signed certificates, or an SNI that does not match the destination.")],
  [["https"], E("HTTPS — HTTP over TLS", "The encrypted web. HTTP/1.1, HTTP/2, or HTTP/3 wrapped in TLS.",
    ["Only the destination and the SNI are visible on the wire; paths, headers and bodies are encrypted."],
    "Processes that do not normally browse reaching many new hosts.")],
  [["http"], E("HTTP — Hypertext Transfer Protocol (cleartext)", "Unencrypted web traffic. Rare in modern browsers but common in IoT + internal services.",
    ["Requests, headers, cookies and bodies all travel in the clear."],
    "Credentials or tokens over cleartext HTTP; downloads of executables.")],
  [["ssh"], E("SSH — Secure Shell", "Encrypted interactive shells + file transfer + tunneling. TCP/22 by convention.",
    ["Key exchange, then an encrypted channel that can carry shells, file copies and port forwards."],
    "SSH from unexpected processes, or long-lived sessions to unknown hosts (tunnels).")],
  [["quic"], E("QUIC — Quick UDP Internet Connections", "Encrypted, multiplexed transport over UDP/443. The foundation of HTTP/3.",
    ["TLS 1.3 is built in; streams are multiplexed without head-of-line blocking."],
    "QUIC bypasses some inspection; unexpected QUIC from non-browsers deserves a look.")],
  [["http2"], E("HTTP/2 — multiplexed HTTP over TLS", "Binary, multiplexed HTTP. Almost always inside TLS (h2).",
    ["Many requests share one connection as interleaved streams with compressed headers."],
    "Cleartext h2c on the open internet is unusual.")],
  [["http3"], E("HTTP/3 — HTTP over QUIC", "The newest HTTP, riding QUIC over UDP/443 instead of TCP.",
    ["Same semantics as HTTP/2, carried by QUIC streams."],
    "Same as QUIC: encrypted UDP that older tools may not inspect.")],
  [["rdp"], E("RDP — Remote Desktop Protocol", "Microsoft's remote-desktop protocol. TCP/UDP 3389.",
    ["Carries a full desktop session: screen, keyboard, clipboard and drive redirection."],
    "Inbound RDP from the internet, or outbound RDP from unexpected processes.")],
  [["smb"], E("SMB — Server Message Block", "Windows file + printer sharing + auth. TCP/445 (legacy 139).",
    ["Shares, named pipes and authentication between Windows hosts."],
    "SMB leaving the local network; lateral movement between workstations.")],
  [["vnc"], E("VNC — Virtual Network Computing", "Cross-platform remote desktop. TCP 5900+.",
    ["Sends framebuffer updates and input events; encryption depends on the implementation."],
    "Unencrypted VNC, or VNC exposed to the internet.")],
  [["ftp"], E("FTP — File Transfer Protocol (cleartext)", "Legacy file transfer. Credentials + data in the clear. TCP/21 + data channel.",
    ["A control channel carries commands and credentials; files move on a second connection."],
    "Any FTP login: the password is readable on the wire.")],
  [["telnet"], E("Telnet — remote shell (cleartext)", "Unencrypted interactive shell. TCP/23. Obsolete — use SSH.",
    ["Every keystroke, including passwords, is sent as plain text."],
    "Telnet is a favourite of IoT botnets; outbound telnet is rarely legitimate.")],
  [["smtp"], E("SMTP — Simple Mail Transfer Protocol", "Email relay/submission. TCP/25 (relay), 587 (submission), 465 (implicit TLS).",
    ["Clients submit mail to a server, which relays it to the recipient's server."],
    "Workstations sending on port 25 directly: a sign of spam bots.")],
  [["grpc"], E("gRPC — RPC over HTTP/2", "Binary protobuf RPC on HTTP/2 (usually TLS). Common in microservices + cloud SDKs.",
    ["Calls and streams of protobuf messages over HTTP/2."],
    "Long-lived streams to unknown endpoints.")],
  [["tor"], E("Tor — The Onion Router", "Anonymity network. Multi-hop encrypted relays; guards often on 443/9001/9030.",
    ["Traffic is wrapped in layers of encryption and bounced through three relays."],
    "Tor from a process that is not a Tor client: possible malware command and control.")],
  [["imap", "pop3"], E("IMAP / POP3 — mail retrieval (cleartext)", "Fetching mail without TLS. IMAP TCP/143, POP3 TCP/110.",
    ["The mailbox login and every message travel in the clear."],
    "Mail credentials readable on the wire.")],
  [["imaps", "pop3s", "smtps"], E("IMAPS / POP3S / SMTPS — mail over TLS", "Encrypted mail. IMAPS 993, POP3S 995, SMTPS 465.",
    ["The mail protocols inside TLS from the first byte."],
    "Mail clients you do not recognise.")],
  [["websocket", "wss"], E("WebSocket — full-duplex over HTTP(S)", "Persistent bidirectional channel upgraded from HTTP. ws:// (cleartext) or wss:// (TLS).",
    ["An HTTP request is upgraded into a long-lived two-way message channel."],
    "Long-lived sockets from non-browser processes can be command and control.")],
  [["bittorrent", "bittorrentdht"], E("BitTorrent — peer-to-peer file sharing", "Swarm-based P2P transfer + DHT peer discovery. Many peers, wide port spread.",
    ["Pieces of files are exchanged with many peers at once; the DHT finds peers without a tracker."],
    "Unexpected P2P on a work machine: policy and bandwidth issues.")],
  [["dnsovertls", "dnsoverhttps"], E("DoT / DoH — encrypted DNS", "DNS inside TLS (DoT, TCP/853) or HTTPS (DoH, TCP/443). Hides queries from the network.",
    ["Name lookups are encrypted to the resolver, out of reach of local DNS filtering."],
    "Applications that bypass the system resolver with their own DoH.")],
  [["nullscan", "xmasscan", "finscan", "ackscan", "rstscan"], E("Port scan — crafted TCP probe", "NULL / XMAS / FIN / ACK / RST scans — TCP-flag tricks to map open ports.",
    ["Packets with flag combinations no normal connection uses reveal whether a port is open or filtered."],
    "Any scan from your own machine, or repeated probes from one source.")],
  [["unknown"], E("Unknown / un-classified protocol", "Quarnel hasn't tagged this flow with an L7 protocol yet.",
    ["Deep inspection did not classify this flow, or the data source does not inspect payloads."],
    "Unknown protocols on well-known ports may be disguised traffic.")],
];

const BY_KEY = new Map<string, GlossaryEntry>(ENTRIES.flatMap(([keys, e]) => keys.map((k) => [k, e] as const)));

/** The entry for the L7 protocol, else the transport protocol, else "unknown" (keys in lower case). */
export function glossaryFor(l7: string, transport: string): GlossaryEntry {
  return BY_KEY.get(l7.toLowerCase()) ?? BY_KEY.get(transport.toLowerCase()) ?? BY_KEY.get("unknown")!;
}
