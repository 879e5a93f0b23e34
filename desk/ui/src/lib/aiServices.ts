// The page's one table of AI services, by the end of their host names: which
// provider a host belongs to and what kind of traffic it carries (the
// provider's programmable API, its own app or site, or a content network).
// Connections filters on it and the Dashboard's AI egress card groups by it.
// Local runtimes listen on loopback and are told by their port instead.

export type AiKind = "api" | "app" | "cdn" | "local";

export interface AiService {
  /** A host name; the host itself and every name under it match. */
  host: string;
  provider: string;
  kind: AiKind;
}

export const AI_SERVICE_TABLE: readonly AiService[] = [
  { host: "api.openai.com", provider: "OpenAI", kind: "api" },
  { host: "openai.com", provider: "OpenAI", kind: "app" },
  { host: "chatgpt.com", provider: "OpenAI", kind: "app" },
  { host: "oaiusercontent.com", provider: "OpenAI", kind: "cdn" },
  { host: "oaistatic.com", provider: "OpenAI", kind: "cdn" },
  { host: "api.anthropic.com", provider: "Anthropic", kind: "api" },
  { host: "anthropic.com", provider: "Anthropic", kind: "app" },
  { host: "claude.ai", provider: "Anthropic", kind: "app" },
  { host: "generativelanguage.googleapis.com", provider: "Google Gemini", kind: "api" },
  { host: "gemini.google.com", provider: "Google Gemini", kind: "app" },
  { host: "api.githubcopilot.com", provider: "GitHub Copilot", kind: "api" },
  { host: "githubcopilot.com", provider: "GitHub Copilot", kind: "app" },
  { host: "copilot.microsoft.com", provider: "Microsoft Copilot", kind: "app" },
  { host: "api.perplexity.ai", provider: "Perplexity", kind: "api" },
  { host: "perplexity.ai", provider: "Perplexity", kind: "app" },
  { host: "api.mistral.ai", provider: "Mistral", kind: "api" },
  { host: "mistral.ai", provider: "Mistral", kind: "app" },
  { host: "api-inference.huggingface.co", provider: "Hugging Face", kind: "api" },
  { host: "huggingface.co", provider: "Hugging Face", kind: "app" },
  { host: "api.cohere.ai", provider: "Cohere", kind: "api" },
  { host: "api.cohere.com", provider: "Cohere", kind: "api" },
  { host: "cohere.ai", provider: "Cohere", kind: "app" },
  { host: "cohere.com", provider: "Cohere", kind: "app" },
  { host: "api.groq.com", provider: "Groq", kind: "api" },
  { host: "groq.com", provider: "Groq", kind: "app" },
  { host: "api.deepseek.com", provider: "DeepSeek", kind: "api" },
  { host: "deepseek.com", provider: "DeepSeek", kind: "app" },
  { host: "api.x.ai", provider: "xAI", kind: "api" },
  { host: "x.ai", provider: "xAI", kind: "app" },
  { host: "character.ai", provider: "Character.AI", kind: "app" },
  { host: "poe.com", provider: "Poe", kind: "app" },
  { host: "api.replicate.com", provider: "Replicate", kind: "api" },
  { host: "replicate.com", provider: "Replicate", kind: "app" },
  { host: "replicate.delivery", provider: "Replicate", kind: "cdn" },
];

/** Inference servers that run on this machine, by their usual loopback port. */
export const LOCAL_AI_PORTS: Readonly<Record<number, string>> = {
  11434: "Ollama",
  1234: "LM Studio",
  4891: "GPT4All",
};

// Longest host first, so "api.openai.com" wins over "openai.com".
const BY_LENGTH = [...AI_SERVICE_TABLE].sort((a, b) => b.host.length - a.host.length);

/** The service a host name belongs to, or null. */
export function aiServiceOf(host: string): AiService | null {
  const name = host.toLowerCase().replace(/\.$/, "");
  if (!name) return null;
  return BY_LENGTH.find((s) => name === s.host || name.endsWith(`.${s.host}`)) ?? null;
}

/** A provider's API host (what a Block rule on the TLS server name targets), or null. */
export function apiHostOf(provider: string): string | null {
  return AI_SERVICE_TABLE.find((s) => s.provider === provider && s.kind === "api")?.host ?? null;
}

const LOOPBACK = /^(127\.|::1$|\[::1\]$|::ffff:127\.)/i;

/** The local runtime a loopback flow reaches, or null. */
export function localAiRuntime(dstIp: string, dstPort: number | null): string | null {
  if (dstPort === null || !LOOPBACK.test(dstIp)) return null;
  return LOCAL_AI_PORTS[dstPort] ?? null;
}
