// The proxy status that the DNS screen's band and Settings card both read.

import { PROXY_DEFAULT, type ProxyStatus } from "../lib/dnsProxy";
import { inShell } from "../shell/bridge";
import { useCommand } from "../shell/query";
import { BROWSER_STATE, readState, type ReadState } from "../widgets/ReadNote";

/** The status over its defaults, or null with the reason when it was not read; read every `everyMs`. */
export function useProxyStatus(everyMs = 5000): { status: ProxyStatus | null; state: ReadState } {
  const shell = inShell();
  const q = useCommand("get_dns_proxy_status", undefined, { enabled: shell, every: everyMs, refreshOn: ["settings-changed"] });
  if (!shell) return { status: null, state: BROWSER_STATE };
  const state = readState(shell, q);
  const d = q.data;
  if (!d) return { status: null, state };
  return {
    status: {
      active: d.active ?? PROXY_DEFAULT.active,
      bind_port: d.bind_port ?? PROXY_DEFAULT.bind_port,
      bind_v6_ok: d.bind_v6_ok ?? false,
      redirect_active: d.redirect_active ?? false,
      redirect_interface_index: d.redirect_interface_index ?? null,
      provider_transport: d.provider_transport ?? PROXY_DEFAULT.provider_transport,
      provider_servers: d.provider_servers ?? [],
      provider_profile_id: d.provider_profile_id ?? null,
      last_error: d.last_error ?? null,
      filtering_suppressed: d.filtering_suppressed ?? null,
    },
    state,
  };
}
