// Transient notices in the corner of the window, and the session's history of
// them that the notification bell counts: every toast is archived (newest
// first, at most 500, in session storage "quarnel-notifications"); the unread
// ones are those newer than the read marker ("quarnel-notifications-read-at",
// the page's start until the operator marks all read).

import { create } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { classifyError } from "../lib/errors";
import { isPlainObject } from "../lib/guards";
import { readSession, writeSession } from "../lib/prefs";

export interface Toast {
  id: number;
  tone: "info" | "success" | "warning" | "error";
  title: string;
  body?: string;
  detail?: string;
  ttlMs: number;
}

export type Intent = "success" | "error" | "warn" | "info";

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

interface ToastState {
  toasts: Toast[];
  history: NotificationEntry[];
  readAt: number;
  push(t: Omit<Toast, "id">, now?: number): number;
  dismiss(id: number): void;
  markAllRead(now?: number): void;
  clearHistory(now?: number): void;
}

let next = 1;
export const TOAST_LIMIT = 6;

const intentOf = (tone: Toast["tone"]): Intent => (tone === "warning" ? "warn" : tone);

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
  const v = Number(readSession(READ_AT_KEY));
  return readSession(READ_AT_KEY) !== null && Number.isFinite(v) ? v : fallback;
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

const pageStart = Date.now();

export const useToasts = create<ToastState>()((set) => ({
  toasts: [],
  history: readHistory(),
  readAt: readMarker(pageStart - 1),
  push: (t, now = Date.now()) => {
    const id = next++;
    const entry: NotificationEntry = {
      id: `toast-${id}-${now}`,
      title: t.title,
      intent: intentOf(t.tone),
      timestamp: new Date(now).toISOString(),
      ...(t.body ? { description: t.body } : {}),
    };
    set((s) => {
      const history = archive(s.history, entry);
      writeSession(HISTORY_KEY, JSON.stringify(history));
      return { toasts: [...s.toasts, { ...t, id }].slice(-TOAST_LIMIT), history };
    });
    if (t.ttlMs > 0 && typeof window !== "undefined") {
      window.setTimeout(() => set((s) => ({ toasts: s.toasts.filter((x) => x.id !== id) })), t.ttlMs);
    }
    return id;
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

/** Components read toasts and the history through a selector (see `useUi`). */
export function useToastState<T>(selector: (s: ToastState) => T): T {
  return useToasts(selector);
}

export function useToastPick<T extends object>(selector: (s: ToastState) => T): T {
  return useToasts(useShallow(selector));
}

export const useUnreadCount = (): number => useToasts((s) => unreadCount(s.history, s.readAt));

export function toast(t: Omit<Toast, "id">): number {
  return useToasts.getState().push(t);
}

/** A failure toast: the action's title, then the classified body and remediation. */
export function errorToast(title: string, err: unknown, ttlMs = 6000): number {
  const c = classifyError(err);
  return toast({ tone: "error", title, body: c.body, detail: c.remediation, ttlMs });
}
