// The block and force-close actions that Connections, Events and DNS share:
// block an app (with the core-process confirmation and Undo), bulk blocks
// through the rules write path, domains onto the user block list (one or a
// selection), and the force-close of one app.

import { planDomainBlocks, hostName } from "../lib/dnsBlocks";
import { errorText } from "../lib/errors";
import { fileName, isCoreProcess, appBlockRule, type BulkPlan } from "../lib/connections";
import { notify } from "../store/toasts";
import { useUiStore } from "../store/uiStore";
import { inShell } from "./bridge";
import { call } from "./commands";
import { addRule, blockedPaths, deleteRule } from "./rules";

/** Asks the operator; answers true to go ahead. */
export type Confirm = (q: { title: string; body: string; yes: string; no: string }) => Promise<boolean>;

async function pathOf(path: string, pid: number | null): Promise<string> {
  if (path) return path;
  if (pid === null || !inShell()) return "";
  try {
    return (await call("resolve_pid_path", { pid })) ?? "";
  } catch {
    return "";
  }
}

/** "Block this app": answers the rule id it created, or null. */
export async function blockApp(
  target: { path: string; pid: number | null; name: string },
  confirm: Confirm,
  texts: { title?: (app: string) => string; body?: string } = {},
): Promise<string | null> {
  const path = await pathOf(target.path, target.pid);
  if (!path) {
    notify({
      intent: "warn",
      title: "Couldn't block this app",
      description: "Windows didn't expose this program's path (it may have exited), so there's nothing to enforce against.",
    });
    return null;
  }
  const app = fileName(path) || target.name;
  if (blockedPaths(useUiStore.getState().rules).has(path.toLowerCase())) {
    notify({ intent: "info", title: `${app} is already blocked` });
    return null;
  }
  if (isCoreProcess(path)) {
    const go = await confirm({
      title: `Block ${app}?`,
      body: `${app} is a core Windows or Quarnel process. Blocking it can break network connectivity, Windows Update, name resolution, or Quarnel's own enforcement. Only continue if you are certain you want this.`,
      yes: "Block anyway",
      no: "Keep allowed",
    });
    if (!go) return null;
  }
  const rule = appBlockRule(path, Date.now());
  const r = await addRule(rule);
  if (!r.ok) {
    notify({ intent: "error", title: "Block failed", description: r.error });
    return null;
  }
  notify({
    intent: "success",
    title: texts.title ? texts.title(app) : `Blocked ${app}`,
    description: texts.body,
    action: {
      label: "Undo",
      onClick: () =>
        void deleteRule(rule.id).then((d) =>
          d.ok ? notify({ intent: "info", title: `Unblocked ${app}` }) : notify({ intent: "error", title: "Undo failed", description: d.error }),
        ),
    },
  });
  return rule.id;
}

/** Adds a bulk plan's rules one by one; a failing one is reported and the next is tried. */
export async function runBulk(plan: BulkPlan, kind: "apps" | "dests"): Promise<number> {
  if ("nothing" in plan) {
    notify({ intent: "info", title: "Nothing new to block", description: plan.nothing });
    return 0;
  }
  let made = 0;
  for (const rule of plan.rules) {
    const r = await addRule(rule);
    if (r.ok) made++;
    else notify({ intent: "error", title: `Couldn't add ${rule.name}`, description: r.error });
  }
  if (made > 0) {
    notify(
      kind === "apps"
        ? {
          intent: "success",
          title: `Blocked ${made} app(s)`,
          description: "Created Block rule(s). When Quarnel runs as administrator they're enforced at the system level. Manage in Rules.",
        }
        : { intent: "success", title: `Blocked ${made} destination(s)`, description: "Created Block rule(s) for the selected IPs (any port). Manage in Rules." },
    );
  }
  return made;
}

/** "Block this domain": appends it to the user block list, with Undo. */
export async function blockDomain(domain: string): Promise<void> {
  const d = hostName(domain);
  if (d === null) {
    notify({ intent: "error", title: "Couldn't block domain", description: `'${domain}' isn't a valid hostname.` });
    return;
  }
  try {
    const reply = await call("append_user_blocklist", { domain: d });
    const n = typeof reply === "number" ? reply : Array.isArray(reply) ? reply.length : null;
    notify({
      intent: "success",
      title: `Blocked ${d}`,
      description: `Added to your custom blocklist (${n ?? "?"} domains total). Manage in Settings → DNS.`,
      action: {
        label: "Undo",
        onClick: () => void call("remove_user_blocklist", { domain: d }).catch((err) => notify({ intent: "error", title: "Undo failed", description: errorText(err) })),
      },
    });
  } catch (err) {
    notify({ intent: "error", title: "Block failed", description: errorText(err) });
  }
}

/** The user block list as the shell holds it; empty when it cannot be read (the shell keeps each name once anyway). */
async function userBlocklist(): Promise<string[]> {
  if (!inShell()) return [];
  try {
    return await call("get_user_blocklist");
  } catch {
    return [];
  }
}

/** "Block domain" on selected DNS rows: each new domain appended in turn; a failing one is reported and the next tried. */
export async function blockDomains(rows: ReadonlyArray<{ domain?: unknown }>): Promise<number> {
  const plan = planDomainBlocks(rows, await userBlocklist());
  if ("nothing" in plan) {
    notify({ intent: "info", title: "Nothing new to block", description: plan.nothing });
    return 0;
  }
  let made = 0;
  for (const domain of plan.domains) {
    try {
      await call("append_user_blocklist", { domain });
      made++;
    } catch (err) {
      notify({ intent: "error", title: `Couldn't block ${domain}`, description: errorText(err) });
    }
  }
  if (made === 1 && plan.domains.length === 1) {
    notify({ intent: "success", title: "Domain blocked", description: `'${plan.domains[0]}' added — DNS queries for it will be NXDOMAIN'd.` });
  } else if (made > 0) {
    notify({ intent: "success", title: `Blocked ${made} domain(s)`, description: "Added to your custom blocklist — DNS queries for them will be NXDOMAIN'd. Manage in Settings → DNS." });
  }
  return made;
}

/** "Disconnect <process>": force-closes the app's connections after confirmation. */
export async function disconnectApp(pid: number, process: string, confirm: Confirm): Promise<void> {
  const go = await confirm({ title: `Disconnect ${process}?`, body: "", yes: "Disconnect", no: "Cancel" });
  if (!go) return;
  let s = { eligible: 0, closed: 0, ipv6_unclosable: 0, denied: 0 };
  try {
    const r = await call("close_app_connections", { pid, include_remote_admin: false, include_vpn: false, dry_run: false });
    s = { eligible: r.eligible ?? 0, closed: r.closed ?? 0, ipv6_unclosable: r.ipv6_unclosable ?? 0, denied: r.denied ?? 0 };
  } catch {
    /* unavailable: the all-zero summary */
  }
  if (s.denied > 0 || (s.eligible > 0 && s.closed < s.eligible)) {
    notify({ intent: "warn", title: "Force-close needs administrator", description: `Closed ${s.closed} of ${s.eligible} — run Quarnel elevated.` });
  } else {
    notify({
      intent: "success",
      title: `Disconnected ${process}`,
      description: `${s.closed} connection(s) force-closed · ${s.ipv6_unclosable} IPv6 can't be closed.`,
    });
  }
}
