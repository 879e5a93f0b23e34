// Gathers the diagnostics bundle from the live store, the stored look and the
// shell, and hands it out: through the shell's save dialog, else as a browser
// download; or to the clipboard.

import { inShell } from "../shell/bridge";
import { call } from "../shell/commands";
import { notify } from "../store/toasts";
import { useUiStore } from "../store/uiStore";
import { recentConsoleErrors } from "./consoleErrors";
import { diagnosticsBundle, diagnosticsFileName } from "./diagnostics";
import { downloadText } from "./download";
import { errorText } from "./errors";
import { APP_VERSION } from "./guidanceMarks";
import { currentDensity, currentTheme } from "./look";
import { readText } from "./prefs";

export async function collectDiagnostics(now: Date = new Date()): Promise<Record<string, unknown>> {
  let shell: unknown = null;
  if (inShell()) {
    try {
      shell = await call("get_rust_diagnostics");
    } catch {
      shell = null;
    }
  }
  const s = useUiStore.getState();
  let timezone: string | null;
  try {
    timezone = Intl.DateTimeFormat().resolvedOptions().timeZone ?? null;
  } catch {
    timezone = null;
  }
  return diagnosticsBundle({
    now,
    version: APP_VERSION,
    inShell: inShell(),
    ua: navigator.userAgent,
    platform: navigator.platform,
    timezone,
    theme: currentTheme(),
    density: currentDensity(),
    engine: {
      status_running: s.engineStatus.engine_running === true,
      rules_count: s.engineStatus.rules_count ?? s.rules.length,
      pipe_connected: s.engineStatus.pipe_connected === true,
      data_source: s.engineStatus.data_source ?? "",
      paused: s.paused,
      event_rate: s.eventRate,
    },
    counts: {
      flows: s.flows.length,
      live_connections: s.liveConnections.length,
      live_dns: s.liveDns.length,
      detections: s.detections.length,
      anomalies: s.anomalies.length,
      intel_matches: s.intelMatches.length,
      ioc_feeds: s.iocFeeds.length,
      rules: s.rules.length,
    },
    read: readText,
    consoleErrors: recentConsoleErrors(),
    shell,
  });
}

export async function exportDiagnostics(): Promise<void> {
  const now = new Date();
  const name = diagnosticsFileName(now);
  const contents = JSON.stringify(await collectDiagnostics(now), null, 2);
  if (inShell()) {
    try {
      const reply = await call("export_diagnostics_to_file", { default_name: name, contents });
      if (reply === null || !reply.path) return; // cancelled in the dialog
      notify({ intent: "success", title: "Diagnostics saved", description: reply.path });
      return;
    } catch {
      // The shell could not save it: the browser's download still can.
    }
  }
  downloadText(name, contents);
  notify({ intent: "success", title: "Diagnostics exported", description: "Saved via browser download (no native dialog here)." });
}

export async function copyDiagnostics(): Promise<void> {
  try {
    await navigator.clipboard.writeText(JSON.stringify(await collectDiagnostics(), null, 2));
    notify({ intent: "success", title: "Diagnostics copied to clipboard" });
  } catch (err) {
    notify({ intent: "error", title: "Couldn't copy to clipboard", description: errorText(err) });
  }
}
