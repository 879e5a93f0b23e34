// "The first screen is on view": work that the first screen does not need
// (the prompt code, for one) waits for it, so that the scripts fetched before
// the first screen shows stay those of the frame and that screen.

let drawn = false;
const waiting: Array<() => void> = [];

/** Called by the screen host once a screen has been drawn; the waiting work runs in the next frame. */
export function markScreenDrawn(): void {
  if (drawn) return;
  drawn = true;
  window.requestAnimationFrame(() => waiting.splice(0).forEach((fn) => fn()));
}

/** Runs `fn` once the first screen has been drawn (in the next frame if it already was). */
export function afterFirstScreen(fn: () => void): void {
  if (drawn) window.requestAnimationFrame(fn);
  else waiting.push(fn);
}
