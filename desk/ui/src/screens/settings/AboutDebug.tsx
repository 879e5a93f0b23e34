// The About tab (version, the settings file out and in, the tour) and the
// Debug tab (what the live store holds right now).

import { replayTour } from "../../lib/guidance";
import { useState } from "react";
import { APP_VERSION } from "../../layout/Sidebar";
import { PANEL_IDS, PANEL_LABELS } from "../../lib/panels";
import { useNow } from "../../layout/useNow";
import { downloadText, readPickedFile } from "../../lib/download";
import { readSession, readText, writeSession, writeText } from "../../lib/prefs";
import { importedText, planImport, SETTINGS_FILE_LIMIT, settingsExport, settingsFileName } from "../../lib/settingsModel";
import { useUiPick } from "../../store/uiStore";
import { WireText } from "../../widgets/WireText";
import { Card, Figures } from "./parts";

export function AboutTab() {
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  return (
    <Card title="About" testid="about-card">
      <p>Version {APP_VERSION}</p>
      <p className="muted">Quarnel — a host firewall with per-app rules, DNS filtering and live traffic visibility.</p>
      <button
        type="button"
        onClick={() => {
          const now = new Date();
          const doc = settingsExport({ local: readText, session: readSession }, now);
          downloadText(settingsFileName(now.getTime()), JSON.stringify(doc, null, 2));
        }}
      >
        Export settings
      </button>
      <label className="button-like">
        Import settings…
        <input
          type="file"
          accept=".json,application/json"
          aria-label="Import settings…"
          className="sr-only"
          onChange={async (e) => {
            const file = e.target.files?.[0];
            e.target.value = "";
            if (!file) return;
            const read = await readPickedFile(file, SETTINGS_FILE_LIMIT);
            if (!read.ok) return setNote({ ok: false, text: read.error === "read" ? "Failed to read file" : `Import failed: ${read.error}` });
            const plan = planImport(read.text);
            if (!plan.ok) return setNote({ ok: false, text: `Import failed: ${plan.error}` });
            for (const w of plan.writes) (w.area === "local" ? writeText : writeSession)(w.key, w.value);
            const skipped = plan.refused.length > 0 ? ` Skipped ${plan.refused.length} key(s) a settings file cannot set.` : "";
            setNote({ ok: true, text: importedText(plan.writes.length) + skipped });
          }}
        />
      </label>
      <button type="button" onClick={replayTour}>
        Take the tour
      </button>
      {note && (
        <p className={note.ok ? "muted" : "warn"} role="status" data-testid="settings-import-note">
          <WireText text={note.text} wrap max={400} />
        </p>
      )}
    </Card>
  );
}

/**
 * Each visited screen's load time: its chunk, from request to arrival, as the
 * browser's resource timing recorded it (a screen's chunk carries its name).
 */
function panelTimings(): Array<[string, number]> {
  const out: Array<[string, number]> = [];
  for (const e of performance.getEntriesByType("resource")) {
    const m = /\/assets\/([A-Z][A-Za-z]+)-[^/]*\.js$/.exec(e.name);
    if (m && PANEL_IDS.some((p) => PANEL_LABELS[p].replace(/\s/g, "") === m[1] || p === m[1]!.toLowerCase())) out.push([m[1]!, e.duration]);
  }
  return out;
}

export function DebugTab() {
  const now = useNow(1000);
  const { flows, flowStats, stats, liveConnections } = useUiPick((s) => ({
    flows: s.flows.length,
    flowStats: s.flowStats,
    stats: s.engineStats,
    liveConnections: s.liveConnections,
  }));
  const share = (n: number) => (flowStats.total > 0 ? `${((n / flowStats.total) * 100).toFixed(1)}%` : "—");
  const timings = panelTimings();
  return (
    <Card title="Data Layer Inspector" testid="debug-card">
      <Figures
        rows={[
          ["Flows in store", `${flows} (capped at 2000)`],
          ["Total seen", flowStats.total],
          ["Allowed", share(flowStats.allowed)],
          ["Blocked", share(flowStats.blocked)],
          ["Engine statistics", `${stats.packets_total ?? 0} packets · ${stats.flows_active ?? 0} active flows · ${new Date(now).toLocaleTimeString()}`],
        ]}
      />
      <h3>Panel timings</h3>
      <ul>
        {timings.map(([panel, ms]) => (
          <li key={panel}>
            {panel}: {ms.toFixed(0)} ms
          </li>
        ))}
      </ul>
      <h3>Last 5 flows</h3>
      <ol className="mono">
        {liveConnections.slice(0, 5).map((r, i) => (
          <li key={`${r.timestamp}-${i}`}>
            <WireText text={`${r.timestamp} ${r.verdict} ${r.process_name} → ${r.dst_ip}:${r.dst_port ?? ""}`} max={300} />
          </li>
        ))}
      </ol>
    </Card>
  );
}
