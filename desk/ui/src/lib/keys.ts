// The page's keyboard shortcuts as a pure mapping from a key press to an
// action. Shortcuts are ignored while the operator types, except the command
// palette, which must open from anywhere.

import { HOTKEY_PANELS, type PanelId } from "./panels";

export type KeyAction =
  | { type: "open"; panel: PanelId }
  | { type: "toggle-right-rail" }
  | { type: "toggle-bottom-rail" }
  | { type: "toggle-pause" }
  | { type: "back" }
  | { type: "forward" }
  | { type: "palette" }
  | { type: "shortcuts" }
  | { type: "sidebar-search" }
  | { type: "zoom-in" }
  | { type: "zoom-out" }
  | { type: "devhud" }
  | { type: "devhud-inspect" };

export interface KeyPress {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** True for an input, text area or editable element. */
export function isTypingTarget(target: unknown): boolean {
  if (!target || typeof target !== "object") return false;
  const el = target as { tagName?: string; isContentEditable?: boolean };
  const tag = (el.tagName ?? "").toUpperCase();
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || el.isContentEditable === true;
}

export function keyAction(e: KeyPress, typing: boolean): KeyAction | null {
  const mod = e.ctrlKey || e.metaKey;
  if (mod && !e.altKey && (e.key === " " || e.code === "Space")) return { type: "palette" };
  if (typing) return null;

  if (mod && !e.altKey && !e.shiftKey && /^[0-9]$/.test(e.key)) {
    const n = e.key === "0" ? 9 : Number(e.key) - 1;
    const panel = HOTKEY_PANELS[n];
    return panel ? { type: "open", panel } : null;
  }
  if (mod && e.shiftKey && e.key.toLowerCase() === "l") return { type: "devhud-inspect" };
  if (mod && !e.altKey && !e.shiftKey) {
    switch (e.key.toLowerCase()) {
      case "b":
        return { type: "toggle-right-rail" };
      case "\\":
        return { type: "toggle-bottom-rail" };
      case ".":
        return { type: "toggle-pause" };
      case "/":
        return { type: "sidebar-search" };
      case "-":
        return { type: "zoom-out" };
    }
  }
  if (mod && !e.altKey && (e.key === "=" || e.key === "+")) return { type: "zoom-in" };
  if (e.altKey && !mod) {
    if (e.key === "ArrowLeft") return { type: "back" };
    if (e.key === "ArrowRight") return { type: "forward" };
    if (e.code === "KeyP" || e.key.toLowerCase() === "p") return { type: "devhud" };
  }
  if (!mod && !e.altKey && e.key === "?") return { type: "shortcuts" };
  return null;
}
