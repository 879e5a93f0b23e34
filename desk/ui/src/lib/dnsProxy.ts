// The DNS proxy's status as the page reads it, and the words the DNS screen,
// the Settings card and the right rail say about it.

/** The proxy status record, missing fields as the "unavailable" default. */
export interface ProxyStatus {
  active: boolean;
  bind_port: number;
  bind_v6_ok: boolean;
  redirect_active: boolean;
  redirect_interface_index: number | null;
  provider_transport: string;
  provider_servers: string[];
  provider_profile_id: string | null;
  last_error: string | null;
  filtering_suppressed: string | null;
}

export const PROXY_DEFAULT: ProxyStatus = {
  active: false,
  bind_port: 53,
  bind_v6_ok: false,
  redirect_active: false,
  redirect_interface_index: null,
  provider_transport: "system",
  provider_servers: [],
  provider_profile_id: null,
  last_error: null,
  filtering_suppressed: null,
};

/**
 * The band's "Secure DNS" text. `serviceUp` is whether the engine service
 * behind the pipe source is connected: while it is gone, nothing it manages
 * is being done, whatever its last rows said.
 */
export function secureDnsText(s: ProxyStatus, source: string, serviceUp = true): string {
  if (s.last_error) return "proxy error";
  if (s.filtering_suppressed === "vpn-owns-dns") return "standing down — VPN owns DNS";
  if (s.active && s.redirect_active) return s.provider_transport.toUpperCase();
  if (s.filtering_suppressed === "user-declined") return "off — your choice";
  if (s.active) return `${s.provider_transport.toUpperCase()} · bound, not filtering`;
  if (source === "pipe") return serviceUp ? "managed by the Quarnel service" : "Quarnel service not connected — system resolver";
  return "system resolver";
}

/** Whether the feed block list is enforced in this session. */
export const filteringLive = (s: ProxyStatus, source: string): boolean =>
  s.active && s.redirect_active && !s.filtering_suppressed && (source === "engine" || source === "secure-dns");

export function blocklistText(feedEntries: number, userEntries: number | null, live: boolean): string {
  const feed = live ? `${feedEntries} in feed` : `${feedEntries} in feed · not enforced here`;
  return userEntries === null ? feed : `${feed} · ${userEntries} user (enforced)`;
}

/** The Settings card's state and its sentence (`serviceUp` as for `secureDnsText`). */
export function secureDnsCard(s: ProxyStatus, source: string, serviceUp = true): { state: string; text: string } {
  const v6 = s.bind_v6_ok ? " + [::1]" : "";
  if (s.last_error) return { state: "error", text: "Proxy failed to start cleanly — see error below." };
  if (s.filtering_suppressed === "vpn-owns-dns") {
    return {
      state: "standing down",
      text: "A VPN owns this machine's DNS, so DNS filtering stands down deliberately; other enforcement is unaffected. To filter again, disconnect the VPN and restart the engine, or turn on the engine setting vpn.cooperative_dns_when_vpn_active.",
    };
  }
  if (s.filtering_suppressed === "user-declined") {
    return { state: "inactive", text: "System-DNS filtering is off by your choice until you re-enable it in Settings → Engine." };
  }
  if (s.active && s.redirect_active) {
    return { state: "Secure DNS active", text: `Local proxy on 127.0.0.1${v6}:${s.bind_port}; system DNS redirected.` };
  }
  if (s.active) {
    return {
      state: "Secure DNS active",
      text: `Local proxy is bound on 127.0.0.1${v6}:${s.bind_port}, but the system resolver is NOT redirected to it — DNS blocklist filtering is inactive.`,
    };
  }
  if (source === "pipe") {
    return serviceUp
      ? { state: "inactive", text: "DNS is managed by the Quarnel service." }
      : { state: "inactive", text: "The Quarnel service that manages DNS is not connected; the system resolver answers until it is back." };
  }
  return { state: "inactive", text: "The local secure-DNS proxy is not running; the system resolver answers." };
}
