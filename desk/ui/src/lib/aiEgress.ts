// The Dashboard's AI egress: flows to known AI services grouped by process
// and provider. Apart from the rest of the Dashboard's functions so that the
// table of AI services is fetched only where it is needed (the AI egress card
// in view, or alerts on AI API first contacts turned on).

import { aiServiceOf, localAiRuntime, type AiKind } from "./aiServices";
import type { DashFlow } from "./dashboardLive";

export { apiHostOf } from "./aiServices";

export interface AiGroup {
  process: string;
  provider: string;
  kind: AiKind;
  flows: number;
}

/** Flows to known AI services by process and provider, and the loopback runtime flows counted apart. */
export function aiEgress(flows: readonly DashFlow[]): { groups: AiGroup[]; local: number } {
  const m = new Map<string, AiGroup>();
  let local = 0;
  for (const f of flows) {
    if (localAiRuntime(f.dst_ip, f.dst_port) !== null) {
      local += 1;
      continue;
    }
    const svc = aiServiceOf(f.tls_sni) ?? aiServiceOf(f.domain);
    if (!svc) continue;
    const key = `${f.process}\n${svc.provider}\n${svc.kind}`;
    const g = m.get(key) ?? { process: f.process, provider: svc.provider, kind: svc.kind, flows: 0 };
    g.flows += 1;
    m.set(key, g);
  }
  return { groups: [...m.values()].sort((a, b) => b.flows - a.flows), local };
}

/** The registry key of a process reaching a provider's API. */
export const aiRegistryKey = (process: string, provider: string): string => `${process.toLowerCase()}|${provider}`;
