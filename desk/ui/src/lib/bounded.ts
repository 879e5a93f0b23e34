// Bounds for insertion-ordered collections.

/** Forgets the oldest (first inserted) entries of a map or set beyond `limit`. */
export function trimOldest<K>(entries: Map<K, unknown> | Set<K>, limit: number): void {
  while (entries.size > limit) entries.delete(entries.keys().next().value!);
}
