// The DNS screen's Settings tab: secure-DNS status, leak test with its
// history, custom DoH endpoints, the allow and block lists, bypass prevention
// (also mounted by Settings), the hosts file and DNS health. The cards live
// beside this file; their state is held once, in state.ts.

import { BypassCard } from "./BypassCard";
import { DohCard } from "./DohCard";
import { BlockedCount, DomainListCard, TestResolve } from "./DomainLists";
import { HealthCard, HostsCard } from "./HostsHealth";
import { LeakCard } from "./LeakCard";
import { SecureDnsCard } from "./SecureDnsCard";
import { ALLOW, BLOCK } from "./state";

export function DnsSettings() {
  return (
    <>
      <p className="muted">
        Configuration &amp; diagnostics — secure DNS, blocklists, leak test, custom resolvers, and DNS health. Live monitoring lives under the Monitor tab.
      </p>
      <div className="admin-cards">
        <SecureDnsCard />
        <LeakCard />
        <DohCard />
        <DomainListCard spec={ALLOW} />
        <DomainListCard spec={BLOCK} extra={(d) => <BlockedCount domain={d} />} />
        <BypassCard />
        <HostsCard />
        <HealthCard />
      </div>
      <article className="admin-card" aria-label="Test resolve">
        <TestResolve />
      </article>
    </>
  );
}
