// About: the version, the update state with a manual check, support (the
// diagnostics bundle, a pre-filled bug report) and the outside components.

import { ScreenFrame } from "../layout/ScreenFrame";
import { copyDiagnostics, exportDiagnostics } from "../lib/diagnosticsExport";
import { errorText } from "../lib/errors";
import { APP_VERSION } from "../lib/guidanceMarks";
import { inShell } from "../shell/bridge";
import { call } from "../shell/commands";
import { checkForUpdate, useGuidance, type UpdateState } from "../store/guidance";
import { notify } from "../store/toasts";
import "./about.css";

export const SUPPORT_ADDRESS = "support@quarnel.app";

const COMPONENTS: Array<[string, string, string]> = [
  ["React", "MIT", "user interface"],
  ["Radix UI", "MIT", "dialogs, menus, tabs, tooltips"],
  ["lucide-react", "ISC", "icons"],
  ["zustand", "MIT", "live store"],
  ["TanStack Query, Table, Virtual", "MIT", "command polling, tables"],
  ["Chart.js", "MIT", "charts"],
  ["uPlot", "MIT", "time-series band"],
  ["globe.gl and three.js", "MIT", "3-D globe"],
  ["world-atlas (Natural Earth outlines) and topojson-client", "ISC; the outlines public domain", "world map land"],
  ["React Flow and dagre", "MIT", "diagrams and layout"],
  ["KaTeX", "MIT", "math typesetting"],
  ["DuckDB-Wasm", "MIT", "in-page SQL engine"],
  ["CodeMirror", "MIT", "SQL editor"],
  ["vis-timeline", "Apache-2.0 / MIT", "forensics timeline"],
  ["Papa Parse", "MIT", "CSV parsing"],
  ["dnd kit", "MIT", "drag-and-drop sorting"],
  ["DOMPurify", "Apache-2.0 / MPL-2.0", "HTML sanitising"],
  ["Boost (Asio, Beast)", "BSL-1.0", "runtime, sockets, local API"],
  ["OpenSSL", "Apache-2.0", "TLS and hashing"],
  ["libcurl and nghttp2", "curl / MIT", "HTTPS and DNS over HTTPS"],
  ["ngtcp2 and GnuTLS", "MIT / LGPL-2.1", "DNS over QUIC"],
  ["RE2", "BSD-3-Clause", "regular expressions"],
  ["libsodium", "ISC", "update signatures"],
  ["libmaxminddb", "Apache-2.0", "GeoIP lookups"],
  ["fmt", "MIT", "formatting"],
];

export function updateText(u: UpdateState, shell: boolean): string {
  switch (u.kind) {
    case "checking":
      return "Checking…";
    case "latest":
      return `You are on the latest version (v${APP_VERSION})`;
    case "available":
      return `${u.version} is available — see the toast at bottom-left to install.`;
    case "deferred":
      return "Update available but this install is outside the current staged-rollout bucket.";
    case "unreachable":
      return "Couldn’t reach the update server. We’ll retry on next launch.";
    case "unavailable":
      return "Update check: not available yet in this build.";
    case "idle":
      return shell ? "No update check ran yet." : "Update checks run only in the desktop app.";
  }
}

function bugReportLink(): string {
  const subject = `Quarnel bug report (v${APP_VERSION})`;
  const body = [
    "What happened:",
    "",
    "What you expected:",
    "",
    "Steps to reproduce:",
    "1. ",
    "",
    `Version: v${APP_VERSION}`,
    "(Attach the diagnostics file from About → Export diagnostics.)",
  ].join("\n");
  return `mailto:${SUPPORT_ADDRESS}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

async function openNotices(): Promise<void> {
  try {
    await call("open_third_party_licenses");
    notify({ intent: "info", title: "Opening THIRD_PARTY_LICENSES.txt" });
  } catch (err) {
    notify({ intent: "error", title: "Couldn't open the notices file", description: errorText(err) });
  }
}

export default function AboutScreen() {
  const update = useGuidance((s) => s.update);
  const shell = inShell();
  return (
    <ScreenFrame panel="about">
      <div className="about">
        <header>
          <h2>About Quarnel</h2>
          <p className="muted">What version is this, who built it, how do I report a bug?</p>
          <p>
            <strong>Quarnel</strong> <span className="mono">v{APP_VERSION}</span> — a host firewall with per-app rules, DNS filtering and live
            traffic visibility.
          </p>
        </header>
        <section aria-label="Updates">
          <h3>Updates</h3>
          <p data-testid="update-state" data-state={update.kind}>
            {updateText(update, shell)}
          </p>
          <button type="button" disabled={!shell || update.kind === "checking"} onClick={() => void checkForUpdate()}>
            Check for updates
          </button>
        </section>
        <section aria-label="Support">
          <h3>Support</h3>
          <div className="about-actions">
            <button type="button" onClick={() => void exportDiagnostics()}>
              Export diagnostics
            </button>
            <button type="button" onClick={() => void copyDiagnostics()}>
              Copy to clipboard
            </button>
            <a className="button-link" href={bugReportLink()}>
              Report a bug
            </a>
          </div>
          <p className="muted">The diagnostics bundle carries versions, counts, a few display preferences and recent errors — no keys or tokens.</p>
        </section>
        <section aria-label="Third-party components">
          <h3>Third-party components</h3>
          <button type="button" disabled={!shell} onClick={() => void openNotices()}>
            Open THIRD_PARTY_LICENSES.txt
          </button>
          <table className="about-components">
            <thead>
              <tr>
                <th>Component</th>
                <th>Licence</th>
                <th>Role</th>
              </tr>
            </thead>
            <tbody>
              {COMPONENTS.map(([name, licence, role]) => (
                <tr key={name}>
                  <td>{name}</td>
                  <td>{licence}</td>
                  <td>{role}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      </div>
    </ScreenFrame>
  );
}
