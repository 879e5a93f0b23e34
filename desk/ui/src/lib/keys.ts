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

/**
 * The digit of a key press by its position (Digit1, Numpad1): on layouts
 * where the digit row types other characters (AZERTY: "&", "é", …) Ctrl+1
 * still means the first screen.
 */
export function digitOf(e: KeyPress): number | null {
  const m = /^(?:Digit|Numpad)([0-9])$/.exec(e.code ?? "");
  if (m) return Number(m[1]);
  if (!e.code && /^[0-9]$/.test(e.key)) return Number(e.key);
  return null;
}

// Where a layout types no Latin character for a key (Cyrillic, Greek, …), the
// key's position stands in for its US meaning; elsewhere the typed character
// decides, so Ctrl+B is the key labelled B on every Latin layout.
const CODE_CHARS: Readonly<Record<string, string>> = {
  KeyB: "b", KeyL: "l", KeyP: "p", Backslash: "\\", Period: ".", Slash: "/", Minus: "-", Equal: "=",
  NumpadAdd: "+", NumpadSubtract: "-",
};

function charOf(e: KeyPress): string {
  const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (k.length === 1 && k.charCodeAt(0) > 0x7e) return CODE_CHARS[e.code ?? ""] ?? k;
  return k;
}

export function keyAction(e: KeyPress, typing: boolean): KeyAction | null {
  const mod = e.ctrlKey || e.metaKey;
  if (mod && !e.altKey && (e.key === " " || e.code === "Space")) return { type: "palette" };
  if (typing) return null;

  const ch = charOf(e);
  if (mod && !e.altKey && !e.shiftKey) {
    const digit = digitOf(e);
    if (digit !== null) {
      const panel = HOTKEY_PANELS[digit === 0 ? 9 : digit - 1];
      return panel ? { type: "open", panel } : null;
    }
  }
  if (mod && e.shiftKey && ch === "l") return { type: "devhud-inspect" };
  if (mod && !e.altKey && !e.shiftKey) {
    switch (ch) {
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
  if (mod && !e.altKey && (ch === "=" || ch === "+")) return { type: "zoom-in" };
  if (e.altKey && !mod) {
    if (e.key === "ArrowLeft") return { type: "back" };
    if (e.key === "ArrowRight") return { type: "forward" };
    if (e.code === "KeyP" || ch === "p") return { type: "devhud" };
  }
  if (!mod && !e.altKey && e.key === "?") return { type: "shortcuts" };
  return null;
}
