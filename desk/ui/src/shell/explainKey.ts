// The AI-explanation key the operator entered, held in memory only: never
// written to storage or a log. Absent, the shell's own environment key serves.

let key: string | null = null;

// Builds before this one kept the key in local storage: it leaves there the
// first time anything here is loaded.
const LEGACY_KEY = "quarnel-explain-api-key";
try {
  localStorage.removeItem(LEGACY_KEY);
} catch {
  // storage refused (private mode): nothing was kept there either
}
const listeners = new Set<() => void>();

export function explainKey(): string | null {
  return key;
}

export function setExplainKey(next: string | null): void {
  key = next && next.trim() ? next.trim() : null;
  for (const l of listeners) l();
}

export function onExplainKey(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
