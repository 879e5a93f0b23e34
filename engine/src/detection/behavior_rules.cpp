#include "detection/behavior_rules.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/text_match.h"

namespace quarnel::detection {
namespace {

using wire::WirePacketEvent;

bool is(const std::optional<std::string>& v, std::string_view text) { return v && *v == text; }
bool public_dst(const WirePacketEvent& e) { return !e.dst_is_bogon; }

constexpr std::array<std::string_view, 5> kScanProtocols = {"NullScan", "XmasScan", "FinScan", "AckScan", "RstScan"};

constexpr std::array<std::uint16_t, 16> kUsualTlsPorts = {80,  443, 465, 587,  636,  989,  990,  992,
                                                          993, 995, 5061, 5223, 6697, 8080, 8443, 8883};

constexpr std::array<std::string_view, 16> kToolMarkers = {
    "sqlmap", "nikto",    "nmap",     "masscan",  "zgrab",   "nuclei", "wpscan", "dirbuster",
    "gobuster", "acunetix", "nessus", "openvas", "hydra", "havij", "metasploit", "python-requests/0"};

constexpr std::array<std::string_view, 15> kProbePaths = {
    "/.env",          "/.git/",       "/.aws/",     "/.ssh/",     "wp-login.php",
    "/xmlrpc.php",    "/phpmyadmin",  "/.well-known/security.txt", "/actuator/env",
    "/server-status", "/shell.php",   "/cmd.php",   "/config.php.bak", "/.svn/", "/id_rsa"};

template <std::size_t N>
bool contains_marker(const std::optional<std::string>& text, const std::array<std::string_view, N>& markers) {
  if (!text) return false;
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return core::contains_ignore_case(*text, m); });
}

constexpr std::array<BehaviorRule, kBehaviorRuleCount> kRules{{
    {"ssh-brute-force", "SSH Brute Force", "TA0006 Credential Access", "T1110.001 Password Guessing", "High",
     is_ssh_brute_force, 30, TrackerKind::EventCount, 10, 0},
    {"rdp-spray", "RDP Password Spray", "TA0006 Credential Access", "T1110.003 Password Spraying", "High",
     is_rdp_spray, 60, TrackerKind::EventCount, 5, 0},
    {"port-scan-horizontal", "Port Scan — Horizontal", "TA0007 Discovery", "T1046 Network Service Discovery",
     "Medium", is_port_scan_horizontal, 10, TrackerKind::DistinctDstPorts, 20, 0},
    {"port-scan-vertical", "Port Scan — Vertical", "TA0007 Discovery", "T1046 Network Service Discovery", "Medium",
     is_port_scan_vertical, 10, TrackerKind::DistinctDstHosts, 15, 0},
    {"dns-tunneling", "DNS Tunneling", "TA0011 Command and Control", "T1071.004 Application Layer Protocol: DNS",
     "High", is_dns_tunneling, 60, TrackerKind::EventCount, 100, 0},
    {"icmp-exfil", "ICMP Exfiltration", "TA0010 Exfiltration",
     "T1048.003 Exfiltration Over Unencrypted Non-C2 Protocol", "Medium", is_icmp_exfil, 30,
     TrackerKind::EventCount, 30, 0},
    {"null-xmas-fin-scan", "Null/Xmas/FIN Scan", "TA0043 Reconnaissance", "T1595.002 Vulnerability Scanning",
     "Medium", is_null_xmas_fin_scan, 10, TrackerKind::EventCount, 3, 0},
    {"outbound-smb", "Outbound SMB", "TA0008 Lateral Movement", "T1021.002 Remote Services: SMB/Windows Admin Shares",
     "High", is_outbound_smb, 60, TrackerKind::EventCount, 1, 0},
    {"cleartext-credentials", "Cleartext Credentials", "TA0006 Credential Access", "T1040 Network Sniffing", "High",
     is_cleartext_credentials, 300, TrackerKind::EventCount, 1, 0},
    {"c2-beacon", "C2 Beacon Detection", "TA0011 Command and Control",
     "T1071.001 Application Layer Protocol: Web Protocols", "Critical", is_c2_beacon, 600, TrackerKind::Periodicity, 6,
     25},
    {"tls-on-odd-port", "TLS on Unexpected Port (heuristic)", "TA0011 Command and Control", "T1571 Non-Standard Port",
     "Medium", is_tls_on_odd_port, 60, TrackerKind::EventCount, 1, 0},
    {"high-entropy-cleartext-port", "High-Entropy Payload on Cleartext Port (heuristic)", "TA0010 Exfiltration",
     "T1048 Exfiltration Over Alternative Protocol", "Medium", is_high_entropy_cleartext_port, 120,
     TrackerKind::EventCount, 2, 0},
    {"cleartext-credential-exposure", "Credential on Unencrypted Transport (heuristic)", "TA0006 Credential Access",
     "T1040 Network Sniffing", "High", is_cleartext_credential_exposure, 300, TrackerKind::EventCount, 1, 0},
    {"scanner-user-agent", "Scanner / Offensive-Tool User-Agent (signature)", "TA0043 Reconnaissance",
     "T1595 Active Scanning", "Medium", is_scanner_user_agent, 60, TrackerKind::EventCount, 1, 0},
    {"sensitive-path-probe", "Sensitive-Path / Recon Probe (signature)", "TA0007 Discovery",
     "T1083 File and Directory Discovery", "Medium", is_sensitive_path_probe, 30, TrackerKind::EventCount, 3, 0},
}};

}  // namespace

std::string_view tracker_kind_text(TrackerKind kind) noexcept {
  switch (kind) {
    case TrackerKind::EventCount:
      return "event_count";
    case TrackerKind::DistinctDstPorts:
      return "distinct_dst_ports";
    case TrackerKind::DistinctDstHosts:
      return "distinct_dst_hosts";
    case TrackerKind::Periodicity:
      return "periodicity";
  }
  return "event_count";
}

std::span<const BehaviorRule, kBehaviorRuleCount> behavior_rules() noexcept { return kRules; }

const BehaviorRule* find_behavior_rule(std::string_view id) noexcept {
  for (const auto& r : kRules)
    if (r.id == id) return &r;
  return nullptr;
}

bool is_ssh_brute_force(const WirePacketEvent& e) noexcept { return e.dst_port == 22 && e.protocol == "Tcp"; }
bool is_rdp_spray(const WirePacketEvent& e) noexcept { return e.dst_port == 3389 && e.protocol == "Tcp"; }
bool is_port_scan_horizontal(const WirePacketEvent& e) noexcept { return e.protocol == "Tcp" || e.protocol == "Udp"; }
bool is_port_scan_vertical(const WirePacketEvent& e) noexcept { return e.protocol == "Tcp"; }
bool is_dns_tunneling(const WirePacketEvent& e) noexcept { return e.dst_port == 53 || is(e.l7_protocol, "Dns"); }
bool is_icmp_exfil(const WirePacketEvent& e) noexcept { return e.protocol == "Icmp"; }

bool is_null_xmas_fin_scan(const WirePacketEvent& e) noexcept {
  return e.l7_protocol && std::find(kScanProtocols.begin(), kScanProtocols.end(), *e.l7_protocol) != kScanProtocols.end();
}

bool is_outbound_smb(const WirePacketEvent& e) noexcept {
  return (e.dst_port == 445 || e.dst_port == 139) && public_dst(e);
}

bool is_cleartext_credentials(const WirePacketEvent& e) noexcept {
  return is(e.l7_protocol, "Http") && is(e.http_method, "POST") && public_dst(e) && !e.tls_sni;
}

bool is_c2_beacon(const WirePacketEvent& e) noexcept {
  return (e.dst_port == 443 || e.dst_port == 80) && public_dst(e) && e.protocol == "Tcp";
}

bool is_tls_on_odd_port(const WirePacketEvent& e) noexcept {
  return e.tls_version && std::find(kUsualTlsPorts.begin(), kUsualTlsPorts.end(), e.dst_port) == kUsualTlsPorts.end() &&
         public_dst(e);
}

bool is_high_entropy_cleartext_port(const WirePacketEvent& e) noexcept {
  return is(e.content_class, "high-entropy-on-cleartext-port") && public_dst(e);
}

bool is_cleartext_credential_exposure(const WirePacketEvent& e) noexcept {
  if (e.tls_version || e.tls_sni || is(e.content_class, "encrypted")) return false;
  // Any per-protocol text that the list marks as a credential.
  return false
#define QUARNEL_X(name, kind) QUARNEL_FLOW_IF_CREDENTIAL(kind, || e.name.has_value())
      QUARNEL_FLOW_PROTOCOL_TEXTS(QUARNEL_X)
#undef QUARNEL_X
      ;
}

bool is_scanner_user_agent(const WirePacketEvent& e) noexcept { return contains_marker(e.http_user_agent, kToolMarkers); }
bool is_sensitive_path_probe(const WirePacketEvent& e) noexcept { return contains_marker(e.http_path, kProbePaths); }

bool periodicity_due(std::span<const double> arrival_secs, std::uint32_t threshold,
                     std::uint64_t max_jitter_percent) {
  if (arrival_secs.size() < threshold || arrival_secs.size() < 3) return false;
  std::vector<double> t(arrival_secs.begin(), arrival_secs.end());
  std::sort(t.begin(), t.end());
  const double n = static_cast<double>(t.size() - 1);
  double sum = 0;
  for (std::size_t i = 1; i < t.size(); ++i) sum += t[i] - t[i - 1];
  const double mean = sum / n;
  if (mean <= 0.5) return false;
  double var = 0;
  for (std::size_t i = 1; i < t.size(); ++i) var += (t[i] - t[i - 1] - mean) * (t[i] - t[i - 1] - mean);
  const double cv_percent = std::sqrt(var / n) / mean * 100.0;
  return cv_percent <= static_cast<double>(max_jitter_percent);
}

}  // namespace quarnel::detection
