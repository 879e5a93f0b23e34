// Where the connection prompts keep their preferences and queue in local
// storage. Apart from the prompt logic so that the frame can tell whether a
// prompt is waiting without loading it.

export const PROMPT_KEYS = {
  mode: "quarnel-prompt-mode",
  style: "quarnel:prompt-style",
  grouping: "quarnel:prompt-grouping",
  queue: "quarnel-prompt-queue",
  history: "quarnel-prompt-history",
} as const;
