// The trusted-networks card: the network the machine is on, the profile
// bound to it or to its category, and the switch that lets the profile
// loops apply a bound profile when the network changes.

import { useState } from "react";
import { allProfiles, AUTOSWITCH_KEY, BINDINGS_KEY, readBindings, SIGNALS } from "../../lib/profiles";
import { readFlag, writeText } from "../../lib/prefs";
import { networkLabel } from "../../lib/settingsModel";
import { broadcast, inShell } from "../../shell/bridge";
import { useCommand } from "../../shell/query";
import { notify } from "../../store/toasts";
import { ReadNote, readState } from "../../widgets/ReadNote";
import { WireText } from "../../widgets/WireText";
import { Card, Switch } from "./parts";

export const NETWORK_POLL_MS = 30_000;
/** Bindings kept at most; a machine joins a handful of networks. */
const BINDINGS_LIMIT = 64;

function writeBinding(key: string, profileId: string | null, autoSwitch: boolean): void {
  const b = readBindings();
  if (profileId === null) delete b[key];
  else b[key] = profileId;
  const entries = Object.entries(b);
  writeText(BINDINGS_KEY, JSON.stringify(Object.fromEntries(entries.slice(Math.max(0, entries.length - BINDINGS_LIMIT)))));
  broadcast(SIGNALS.bindings);
  if (profileId === null) notify({ intent: "info", title: "Binding removed" });
  else
    notify({
      intent: "success",
      title: "Network bound to profile",
      description: autoSwitch ? "It will apply automatically the next time you join this network." : "Turn on auto-switch below to apply it automatically.",
    });
}

export function TrustedNetworksCard() {
  const shell = inShell();
  const q = useCommand("get_network_identity", undefined, { enabled: shell, every: NETWORK_POLL_MS });
  const state = readState(shell, q);
  const [bindings, setBindings] = useState(readBindings);
  const [auto, setAuto] = useState(() => readFlag(AUTOSWITCH_KEY, false));
  const n = q.data;
  const profiles = allProfiles();
  const bindRow = (label: string, key: string) => (
    <label className="field" key={key}>
      <WireText text={label} max={200} />
      <select
        aria-label={label}
        value={bindings[key] ?? ""}
        onChange={(e) => {
          writeBinding(key, e.target.value || null, auto);
          setBindings(readBindings());
        }}
      >
        <option value="">No profile</option>
        {profiles.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </select>
    </label>
  );
  return (
    <Card title="Trusted networks" testid="trusted-networks-card">
      {!shell ? (
        <p className="muted">Browser preview — the current network is known only in the desktop app.</p>
      ) : state.kind !== "read" || !n ? (
        <ReadNote what="Network identity" state={state.kind === "read" ? { kind: "waiting" } : state} />
      ) : (
        <>
          <p data-testid="network-label">
            {n.name ? <WireText text={n.name} max={120} /> : null} {networkLabel(n)}
          </p>
          {n.available && n.name && bindRow("This network →", `name:${n.name}`)}
          {n.available && bindRow(`Any ${n.category || "unknown"} network →`, `category:${n.category || "unknown"}`)}
        </>
      )}
      <Switch
        label="Apply the bound profile automatically when I change networks"
        checked={auto}
        onChange={(v) => {
          writeText(AUTOSWITCH_KEY, v ? "1" : "0");
          broadcast(SIGNALS.bindings);
          setAuto(v);
        }}
      />
      <p className="muted">Off by default — switching a profile changes your live rules. Bind only networks whose posture you are sure of.</p>
    </Card>
  );
}
