// The page's notification machinery that every screen uses: toasts with their
// coalescing and rate limit, the session history that the bell counts, and the
// screen-reader announcement of each toast.
//
// A toast with a coalesce key that was shown under the same key less than 4 s
// ago replaces that toast ("<first title> ×<count>") and is not announced
// again. A window of 4 s counts new keys; the sixth and later new keys inside
// one window are archived but not shown, so a burst of distinct alerts cannot
// bury the screen. Every toast is archived (newest first, at most 500, in
// session storage "quarnel-notifications"); the unread ones are those newer
// than the read marker ("quarnel-notifications-read-at", the page's start
// until the operator marks all read or clears).

import { create } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { classifyError } from "../lib/errors";
import { isPlainObject } from "../lib/guards";
import { readSession, writeSession } from "../lib/prefs";

export type Intent = "success" | "error" | "warn" | "info";

export interface ToastAction {
  label: string;
  onClick(id: number): void;
}

/** What a caller asks to show. */
export interface ToastInput {
  title: string;
  description?: string;
  /** A second line (the remediation of a classified error). */
  detail?: string;
  intent?: Intent;
  /** 0 keeps the toast until it is closed; default 8,000 for errors, 4,000 otherwise. */
  durationMs?: number;
  coalesceKey?: string;
  action?: ToastAction;
}

export interface Toast {
  id: number;
  title: string;
  description?: string;
  detail?: string;
  intent: Intent;
  durationMs: number;
  coalesceKey?: string;
  action?: ToastAction;
}

export interface NotificationEntry {
  id: string;
  title: string;
  description?: string;
  intent: Intent;
  /** ISO text. */
  timestamp: string;
}

export const HISTORY_KEY = "quarnel-notifications";
export const READ_AT_KEY = "quarnel-notifications-read-at";
export const HISTORY_LIMIT = 500;
/** The same title and intent again within this time is one entry. */
export const SAME_ENTRY_MS = 1000;
export const COALESCE_MS = 4000;
export const RATE_WINDOW_MS = 4000;
/** New keys shown per rate window; later ones are only archived. */
export const RATE_LIMIT = 5;
export const ANNOUNCE_CLEAR_MS = 1500;
export const TOAST_LIMIT = 6;

export const defaultDuration = (intent: Intent): number => (intent === "error" ? 8000 : 4000);

/** What one notify call does to the stack. */
export type Placement =
  | { kind: "show" }
  | { kind: "replace"; id: number; title: string }
  | { kind: "archive-only" };

/**
 * The coalescing and rate-limit decisions, on an injected clock: the part of
 * the machinery that has rules, kept apart from the store and its timers.
 */
export class ToastGate {
  private readonly keys = new Map<string, { id: number; at: number; title: string; count: number }>();
  private windowStart = Number.NEGATIVE_INFINITY;
  private newKeys = 0;

  /** `visible` says whether a toast id is still on screen (a closed one is not replaced). */
  place(input: ToastInput, id: number, now: number, visible: (id: number) => boolean): Placement {
    const key = input.coalesceKey;
    if (key === undefined) return { kind: "show" };
    const last = this.keys.get(key);
    if (last && now - last.at < COALESCE_MS && visible(last.id)) {
      last.count += 1;
      last.at = now;
      return { kind: "replace", id: last.id, title: `${last.title} ×${last.count}` };
    }
    if (now - this.windowStart >= RATE_WINDOW_MS) {
      this.windowStart = now;
      this.newKeys = 0;
    }
    this.newKeys += 1;
    if (this.newKeys > RATE_LIMIT) return { kind: "archive-only" };
    this.keys.set(key, { id, at: now, title: input.title, count: 1 });
    // Keys long past their window are forgotten so the map stays small.
    if (this.keys.size > 256) {
      for (const [k, v] of this.keys) if (now - v.at >= COALESCE_MS) this.keys.delete(k);
    }
    return { kind: "show" };
  }
}

function isEntry(v: unknown): v is NotificationEntry {
  return (
    isPlainObject(v) &&
    typeof v.id === "string" &&
    typeof v.title === "string" &&
    typeof v.timestamp === "string" &&
    (v.description === undefined || typeof v.description === "string") &&
    (v.intent === "success" || v.intent === "error" || v.intent === "warn" || v.intent === "info")
  );
}

function readHistory(): NotificationEntry[] {
  try {
    const v: unknown = JSON.parse(readSession(HISTORY_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter(isEntry).slice(0, HISTORY_LIMIT) : [];
  } catch {
    return [];
  }
}

function readMarker(fallback: number): number {
  const raw = readSession(READ_AT_KEY);
  const v = Number(raw);
  return raw !== null && Number.isFinite(v) ? v : fallback;
}

/** Prepends an entry, folding a repeat of the newest same-title-and-intent entry within a second. */
export function archive(history: readonly NotificationEntry[], e: NotificationEntry): NotificationEntry[] {
  const at = Date.parse(e.timestamp);
  const twin = history.find((h) => h.title === e.title && h.intent === e.intent);
  const rest = twin && Math.abs(at - Date.parse(twin.timestamp)) < SAME_ENTRY_MS ? history.filter((h) => h !== twin) : history;
  return [e, ...rest].slice(0, HISTORY_LIMIT);
}

export function unreadCount(history: readonly NotificationEntry[], readAt: number): number {
  let n = 0;
  for (const h of history) if (Date.parse(h.timestamp) > readAt) n++;
  return n;
}

export type HistoryFilter = "all" | Intent;

export function filterHistory(history: readonly NotificationEntry[], f: HistoryFilter): NotificationEntry[] {
  return f === "all" ? history.slice() : history.filter((h) => h.intent === f);
}

/** "just now", "<n>s ago", "<n>m ago", else the clock time. */
export function ageText(ts: number, now: number): string {
  const s = Math.max(0, Math.floor((now - ts) / 1000));
  if (s < 5) return "just now";
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  return new Date(ts).toLocaleTimeString();
}

export interface Announcement {
  text: string;
  assertive: boolean;
  seq: number;
}

interface NotificationState {
  toasts: Toast[];
  history: NotificationEntry[];
  readAt: number;
  announcement: Announcement | null;
  notify(t: ToastInput, now?: number): number;
  dismiss(id: number): void;
  markAllRead(now?: number): void;
  clearHistory(now?: number): void;
}

/** Timers of the store; tests replace them to run on their own clock. */
export const scheduler = {
  later(fn: () => void, ms: number): void {
    if (typeof window !== "undefined") window.setTimeout(fn, ms);
  },
};

let nextId = 1;
let gate = new ToastGate();
let announceSeq = 0;
const pageStart = Date.now();

/** Forgets the coalescing state (a fresh page, for tests). */
export function resetGate(): void {
  gate = new ToastGate();
}

export const useToasts = create<NotificationState>()((set, get) => ({
  toasts: [],
  history: readHistory(),
  readAt: readMarker(pageStart - 1),
  announcement: null,
  notify: (input, now = Date.now()) => {
    const id = nextId++;
    const intent = input.intent ?? "info";
    const placement = gate.place(input, id, now, (x) => get().toasts.some((t) => t.id === x));
    const entry: NotificationEntry = {
      id: `toast-${id}-${now}`,
      title: input.title,
      intent,
      timestamp: new Date(now).toISOString(),
      ...(input.description ? { description: input.description } : {}),
    };
    const durationMs = input.durationMs ?? defaultDuration(intent);
    let shownId = id;
    set((s) => {
      const history = archive(s.history, entry);
      writeSession(HISTORY_KEY, JSON.stringify(history));
      if (placement.kind === "archive-only") return { history };
      if (placement.kind === "replace") {
        shownId = placement.id;
        const toasts = s.toasts.map((t) =>
          t.id === placement.id ? { ...t, ...input, id: t.id, intent, durationMs, title: placement.title } : t,
        );
        return { history, toasts };
      }
      const toast: Toast = { ...input, id, intent, durationMs };
      const announcement = { text: input.title + (input.description ? `. ${input.description}` : ""), assertive: intent === "error", seq: ++announceSeq };
      return { history, toasts: [...s.toasts, toast].slice(-TOAST_LIMIT), announcement };
    });
    if (placement.kind === "show") {
      const seq = announceSeq;
      scheduler.later(() => {
        if (get().announcement?.seq === seq) set({ announcement: null });
      }, ANNOUNCE_CLEAR_MS);
    }
    if (placement.kind !== "archive-only" && durationMs > 0) {
      // A replaced toast lives on from the latest arrival.
      const stamp = now;
      lastShown.set(shownId, stamp);
      scheduler.later(() => {
        if (lastShown.get(shownId) === stamp) {
          lastShown.delete(shownId);
          get().dismiss(shownId);
        }
      }, durationMs);
    }
    return shownId;
  },
  dismiss: (id) => set((s) => ({ toasts: s.toasts.filter((x) => x.id !== id) })),
  markAllRead: (now = Date.now()) => {
    writeSession(READ_AT_KEY, String(now));
    set({ readAt: now });
  },
  clearHistory: (now = Date.now()) => {
    writeSession(READ_AT_KEY, String(now));
    writeSession(HISTORY_KEY, "[]");
    set({ readAt: now, history: [] });
  },
}));

const lastShown = new Map<number, number>();

/** Components read notifications through a selector (see `useUi`). */
export function useToastState<T>(selector: (s: NotificationState) => T): T {
  return useToasts(selector);
}

export function useToastPick<T extends object>(selector: (s: NotificationState) => T): T {
  return useToasts(useShallow(selector));
}

export const useUnreadCount = (): number => useToasts((s) => unreadCount(s.history, s.readAt));

/** Shows a toast and archives it; answers the id of the toast on screen. */
export function notify(t: ToastInput): number {
  return useToasts.getState().notify(t);
}

/** A failure toast: the action's title, then the classified body and remediation. */
export function errorToast(title: string, err: unknown, durationMs = 6000): number {
  const c = classifyError(err);
  return notify({ intent: "error", title, description: c.body, detail: c.remediation, durationMs });
}
