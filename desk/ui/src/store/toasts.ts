// Transient notices in the corner of the window.

import { create } from "zustand";
import { classifyError } from "../lib/errors";

export interface Toast {
  id: number;
  tone: "info" | "success" | "warning" | "error";
  title: string;
  body?: string;
  detail?: string;
  ttlMs: number;
}

interface ToastState {
  toasts: Toast[];
  push(t: Omit<Toast, "id">): number;
  dismiss(id: number): void;
}

let next = 1;
export const TOAST_LIMIT = 6;

export const useToasts = create<ToastState>()((set) => ({
  toasts: [],
  push: (t) => {
    const id = next++;
    set((s) => ({ toasts: [...s.toasts, { ...t, id }].slice(-TOAST_LIMIT) }));
    if (t.ttlMs > 0 && typeof window !== "undefined") {
      window.setTimeout(() => set((s) => ({ toasts: s.toasts.filter((x) => x.id !== id) })), t.ttlMs);
    }
    return id;
  },
  dismiss: (id) => set((s) => ({ toasts: s.toasts.filter((x) => x.id !== id) })),
}));

export function toast(t: Omit<Toast, "id">): number {
  return useToasts.getState().push(t);
}

/** A failure toast: the action's title, then the classified body and remediation. */
export function errorToast(title: string, err: unknown, ttlMs = 6000): number {
  const c = classifyError(err);
  return toast({ tone: "error", title, body: c.body, detail: c.remediation, ttlMs });
}
