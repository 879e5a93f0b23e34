// The prompt code the frame's gate loads: the surface shown while a prompt
// waits in interactive mode, and what the gate hands the prompts to.

import { Suspense } from "react";
import { lazyPart } from "./ErrorBoundary";
import { usePromptState } from "../store/prompts";

export { mountPromptSync, receivePrompt } from "../store/prompts";

const PromptSurface = lazyPart("Connection prompt", () => import("./PromptSurface").then((m) => ({ default: m.PromptSurface })));

export function PromptHost() {
  const prompting = usePromptState((s) => s.interactive && s.queue.length > 0);
  return prompting ? (
    <Suspense fallback={null}>
      <PromptSurface />
    </Suspense>
  ) : null;
}
