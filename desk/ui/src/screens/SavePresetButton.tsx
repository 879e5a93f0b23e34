// Saved filter presets of a screen: read from storage once, and a "Save
// preset" button that asks for a name and stores the screen's current filter
// under it (newest first, a name saved again replaces its preset).
import { useState } from "react";
import { parsePresets, presetKey, savePreset, type ConnFilters, type Preset } from "../lib/connections";
import { readText, writeText } from "../lib/prefs";

export function useStoredPresets(panel: string) {
  return useState<Preset[]>(() => parsePresets(readText(presetKey(panel))));
}

export function SavePresetButton({
  panel,
  presets,
  onSaved,
  filter,
}: {
  panel: string;
  presets: readonly Preset[];
  onSaved: (list: Preset[]) => void;
  filter: () => ConnFilters;
}) {
  return (
    <button
      type="button"
      className="ghost"
      onClick={() => {
        const name = window.prompt("Preset name");
        if (!name) return;
        const list = savePreset(presets, { name, filter: filter(), createdAt: Date.now() });
        onSaved(list);
        writeText(presetKey(panel), JSON.stringify(list));
      }}
    >
      Save preset
    </button>
  );
}
