/** A parse or lookup outcome that carries its error text instead of throwing. */
export type Parsed<T> = { ok: true; value: T } | { ok: false; error: string };

export const okValue = <T>(value: T): Parsed<T> => ({ ok: true, value });
export const failWith = <T>(error: string): Parsed<T> => ({ ok: false, error });
