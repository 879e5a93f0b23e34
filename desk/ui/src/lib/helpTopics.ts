// Which Help topic shows: the address query "topic=<id>" when it names one,
// else Getting started. Choosing a topic writes it back into the address so
// the page can be linked to. Pure.

export const HELP_TOPIC_IDS = [
  "getting-started",
  "dashboard",
  "connections",
  "inspector",
  "rules",
  "threats",
  "anomalies",
  "intel",
  "forensics",
  "analytics",
  "geomap",
  "shortcuts",
  "troubleshooting",
] as const;

export type HelpTopicId = (typeof HELP_TOPIC_IDS)[number];

export function isHelpTopic(v: unknown): v is HelpTopicId {
  return typeof v === "string" && (HELP_TOPIC_IDS as readonly string[]).includes(v);
}

/** The topic an address query asks for, else the first topic. */
export function topicFromSearch(search: string): HelpTopicId {
  const asked = new URLSearchParams(search).get("topic");
  return isHelpTopic(asked) ? asked : "getting-started";
}

/** The address query with the topic set, every other parameter kept. */
export function searchWithTopic(search: string, topic: HelpTopicId): string {
  const q = new URLSearchParams(search);
  q.set("topic", topic);
  return `?${q.toString()}`;
}
