// The events the shell pushes to the page, by name.

export const SHELL_EVENTS = [
  "packet-event",
  "engine-stats",
  "engine-mode",
  "engine-restarted",
  "detection",
  "anomaly",
  "intel-match",
  "intel-feed-refreshed",
  "connection-prompt",
  "auto-response",
  "ioc-auto-block",
  "ioc-auto-block-changed",
  "rules-changed",
  "lockdown-changed",
  "bypass-prevention-changed",
  "bypass-attempt-blocked",
  "settings-changed",
  "siem-config-changed",
  "webhooks-config-changed",
  "etw-status",
  "coexistence-changed",
  "zephran-bridge-status",
  "update-progress",
] as const;

export type ShellEvent = (typeof SHELL_EVENTS)[number];

/** The headless host's count of live events it dropped for this page ({dropped: total}); not one of the shell's events. */
export const STREAM_DROPPED_EVENT = "quarnel-stream-dropped";

/** The desktop framework's notification of links opened while the page runs. */
export const DEEP_LINK_EVENT = "deep-link://new-url";
/** The framework operation that answers the links the application was started with. */
export const DEEP_LINK_GET_CURRENT = "plugin:deep-link|get_current";

/** Page-local signals (window custom events) that keep screens in step without the shell. */
export const PAGE_SIGNALS = {
  promptModeChanged: "quarnel-prompt-mode-changed",
  openRuleEditor: "quarnel:open-rule-editor",
  drilldown: "quarnel:drilldown",
  prefChanged: "quarnel:pref-changed",
  selectFlow: "quarnel:select-flow",
} as const;
