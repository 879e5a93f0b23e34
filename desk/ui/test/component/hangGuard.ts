/**
 * The limit of a wait that only guards against a hang (testing-library's and vitest's own are 1 s): a loaded
 * machine, as CI's two shared cores often are, takes many times its idle time to render.
 */
export const HANG_GUARD_MS = 120_000;
