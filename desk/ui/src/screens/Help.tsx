// Help: topics chosen from a list, each linkable through the address query
// "topic=<id>" (the chosen one is written back into the address).

import { useEffect, useState } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { HELP_TOPIC_IDS, searchWithTopic, topicFromSearch, type HelpTopicId } from "../lib/helpTopics";
import "./about.css";

interface Topic {
  title: string;
  summary: string;
  sections: Array<[string, string]>;
  keys: Array<[string, string]>;
}

const TOPICS: Record<HelpTopicId, Topic> = {
  "getting-started": {
    title: "Getting started",
    summary: "What Quarnel shows, and how to find your way around.",
    sections: [
      ["The layout", "The sidebar groups the screens: Live for what happens now, Investigate for digging into the past, Defend for rules and detections, Admin for integrations and profiles. The top rail carries the command palette, alerts, notifications and zoom; the status bar shows rates, rules, the active profile and the pause state."],
      ["Data sources", "Quarnel either enforces in its own engine (as administrator), streams from the engine service, or observes the machine's connection table and DNS cache without blocking. The banner above each screen says which one is active."],
      ["First steps", "Watch the Dashboard for a while, open Connections to see traffic by app, then add a rule from any flow's menu. Apply a profile to switch the whole posture at once."],
    ],
    keys: [["Ctrl Space", "Command palette"], ["?", "Keyboard shortcuts"]],
  },
  "dashboard": {
    title: "Dashboard",
    summary: "Your traffic right now: counts, top talkers and what changed.",
    sections: [
      ["Right now", "The strip counts flows, blocks and the event rate; the cards below show the busiest apps and destinations and anything new."],
      ["Callouts", "A first-run callout says whether what you see is real traffic and whether rules are enforced."],
    ],
    keys: [["Ctrl 1", "Open the Dashboard"], ["Ctrl .", "Pause or resume live data"]],
  },
  "connections": {
    title: "Connections",
    summary: "Every flow, grouped by app, filterable by verdict, process or address.",
    sections: [
      ["Grouping", "Group by application to see which program talks to whom; expand a group for its flows."],
      ["Filters", "Filter by verdict, protocol, process or text; the filters travel with a shared view link."],
    ],
    keys: [["Ctrl 2", "Open Connections"]],
  },
  "inspector": {
    title: "Inspector",
    summary: "One flow in depth: addresses, process, protocol details and verdict.",
    sections: [
      ["Opening a flow", "Choose a flow anywhere in the page, or open a quarnel://flow link, and the Inspector shows it."],
      ["Acting on it", "Block or allow the destination or the program straight from the flow."],
    ],
    keys: [["Ctrl 5", "Open the Inspector"]],
  },
  "rules": {
    title: "Rules",
    summary: "Block or allow by program, address, port or domain, in priority order.",
    sections: [
      ["Order", "Rules are checked by ascending priority; the first match decides."],
      ["Files", "Export and import rule sets as .qrules files; profiles apply a whole set at once."],
    ],
    keys: [["Ctrl 6", "Open Rules"]],
  },
  "threats": {
    title: "Threats",
    summary: "Behavioural detections and automatic responses.",
    sections: [
      ["Detections", "Scans, beacons, exfiltration and other patterns are flagged with a severity; tune each detector's threshold or turn it off."],
      ["Auto-response", "Detections can block the offending address for a while; every automatic block can be reverted."],
    ],
    keys: [["Ctrl 7", "Open Threats"]],
  },
  "anomalies": {
    title: "Anomalies",
    summary: "Programs behaving unlike their own baseline.",
    sections: [
      ["Baselines", "Each program's usual destinations, ports and volumes are learned; departures are listed here."],
    ],
    keys: [["Ctrl 8", "Open Anomalies"]],
  },
  "intel": {
    title: "Intel",
    summary: "Threat-intelligence feeds and indicator matches.",
    sections: [
      ["Feeds", "Built-in and custom feeds of known-bad addresses and domains; matches show here and can block automatically."],
    ],
    keys: [["Ctrl 9", "Open Intel"]],
  },
  "forensics": {
    title: "Forensics",
    summary: "Scrub back through recent flows on a timeline.",
    sections: [
      ["Timeline", "Drag across the timeline to narrow the window; bookmark rows and annotate them, then export."],
    ],
    keys: [],
  },
  "analytics": {
    title: "Analytics",
    summary: "Ask your traffic questions in SQL, in the page.",
    sections: [
      ["Queries", "The recent flows are a table you can query; results stay on this machine."],
    ],
    keys: [],
  },
  "geomap": {
    title: "Geo Map",
    summary: "Where your packets go, on a globe.",
    sections: [
      ["Reading the map", "Arcs and hexagons show destinations by country and network; hover a point for its details."],
    ],
    keys: [["Ctrl 0", "Open the Geo Map"]],
  },
  "shortcuts": {
    title: "Keyboard shortcuts",
    summary: "Every key the page answers.",
    sections: [
      ["Everywhere", "Ctrl Space opens the palette, Ctrl / searches the sidebar, ? shows every shortcut, Esc closes dialogs."],
      ["Screens", "Ctrl 1 … Ctrl 0 open the ten main screens; Alt ← and Alt → move through the history."],
    ],
    keys: [["?", "Show the shortcut sheet"], ["Ctrl /", "Search sidebar panels"], ["Alt ←", "Go back"], ["Alt →", "Go forward"]],
  },
  "troubleshooting": {
    title: "Troubleshooting",
    summary: "When something looks wrong.",
    sections: [
      ["No traffic", "Check the banner: a stopped engine or an unreachable engine service means no data. Restart the engine from Settings → Engine."],
      ["Rules do not block", "Blocking needs the engine with administrator rights; in observe modes rules are shown but not enforced."],
      ["Reporting a problem", "Export diagnostics from About and attach the file to your report; it carries no keys or tokens."],
    ],
    keys: [],
  },
};

export default function HelpScreen() {
  const [topic, setTopic] = useState<HelpTopicId>(() => topicFromSearch(window.location.search));
  useEffect(() => {
    const next = searchWithTopic(window.location.search, topic);
    if (next !== window.location.search) window.history.replaceState(window.history.state, "", `${window.location.pathname}${next}${window.location.hash}`);
  }, [topic]);
  const t = TOPICS[topic];
  return (
    <ScreenFrame panel="help">
      <div className="help">
        <nav aria-label="Help topics">
          <ul className="help-topics">
            {HELP_TOPIC_IDS.map((id) => (
              <li key={id}>
                <button type="button" className={id === topic ? "ghost active" : "ghost"} aria-current={id === topic ? "page" : undefined} onClick={() => setTopic(id)}>
                  {TOPICS[id].title}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <article data-testid="help-topic" data-topic={topic}>
          <h2>{t.title}</h2>
          <p className="muted">{t.summary}</p>
          {t.sections.map(([head, text]) => (
            <section key={head}>
              <h3>{head}</h3>
              <p>{text}</p>
            </section>
          ))}
          {t.keys.length > 0 && (
            <section>
              <h3>Keys</h3>
              <ul className="help-keys">
                {t.keys.map(([k, what]) => (
                  <li key={k}>
                    <kbd>{k}</kbd> {what}
                  </li>
                ))}
              </ul>
            </section>
          )}
        </article>
      </div>
    </ScreenFrame>
  );
}
