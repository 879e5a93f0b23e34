// Bounds for insertion-ordered collections.

/** Forgets the oldest (first inserted) entries of a map or set beyond `limit`. */
export function trimOldest<K>(entries: Map<K, unknown> | Set<K>, limit: number): void {
  while (entries.size > limit) entries.delete(entries.keys().next().value!);
}

/** A copy of `set` with `item` added when absent and removed when present (a state updater's next value). */
export function toggledIn<T>(set: ReadonlySet<T>, item: T): Set<T> {
  const next = new Set(set);
  if (!next.delete(item)) next.add(item);
  return next;
}
