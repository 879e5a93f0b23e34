// The built-in changelog, newest first. What's New shows the current
// version's entry.

export interface ChangelogEntry {
  version: string;
  date: string;
  headline: string;
  sections: Array<{ label: "Added" | "Changed" | "Fixed" | "Removed"; items: string[] }>;
}

export const CHANGELOG: readonly ChangelogEntry[] = [
  {
    version: "1.0.3",
    date: "2026-12-16",
    headline: "Guided first start, a fuller command palette and 25 themes",
    sections: [
      {
        label: "Added",
        items: [
          "Onboarding and a welcome tour for the first start.",
          "The command palette switches themes, density and profiles, and turns Lockdown on or off.",
          "Help topics you can link to, and a diagnostics bundle on the About screen.",
          "Staged update rollout with a verified install.",
        ],
      },
      { label: "Changed", items: ["Every one of the 25 themes has its own palette."] },
      { label: "Fixed", items: ["A stored onboarding step outside the steps no longer breaks the first start."] },
    ],
  },
  {
    version: "1.0.2",
    date: "2026-11-20",
    headline: "Profiles by schedule and by network",
    sections: [{ label: "Added", items: ["Profiles switch by time of day or by Wi-Fi network."] }],
  },
];

export function changelogEntry(list: readonly ChangelogEntry[], version: string): ChangelogEntry | null {
  return list.find((e) => e.version === version) ?? null;
}
