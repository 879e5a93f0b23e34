// Rule files in and out: the shell's open and save dialogs, or the browser's
// file picker and download outside the shell. The page checks what it reads
// itself (size first, then the file's shape).

import { errorText } from "../lib/errors";
import { downloadText } from "../lib/download";
import { inShell } from "./bridge";
import { call } from "./commands";

export type Opened = { kind: "file"; name: string; contents: string } | { kind: "cancelled" } | { kind: "error"; error: string };

/** The last part of a path (either separator). */
export const baseName = (path: string) => path.split(/[\\/]/).pop() || path;

/** Opens a rule file through the shell's dialog. */
export async function openRuleFileInShell(): Promise<Opened> {
  try {
    const r = await call("import_rules_from_file");
    if (r.contents === null || r.contents === undefined) return { kind: "cancelled" };
    return { kind: "file", name: baseName(r.path ?? ""), contents: r.contents };
  } catch (err) {
    return { kind: "error", error: errorText(err) };
  }
}

export type Saved = { kind: "saved"; path: string | null } | { kind: "cancelled" } | { kind: "error"; error: string };

/** Saves a rule file: the shell's save dialog, or a download outside the shell. */
export async function saveRuleFile(defaultName: string, contents: string): Promise<Saved> {
  if (!inShell()) {
    downloadText(defaultName, contents);
    return { kind: "saved", path: null };
  }
  try {
    const r = await call("export_rules_to_file", { default_name: defaultName, contents });
    if (!r || r.path === null || r.path === undefined) return { kind: "cancelled" };
    return { kind: "saved", path: r.path };
  } catch (err) {
    return { kind: "error", error: errorText(err) };
  }
}
