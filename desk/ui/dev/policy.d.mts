export const BRIDGE_ORIGIN: string;
export function sha256Source(text: string | Buffer): string;
export function inlineScripts(html: string): string[];
export function contentSecurityPolicy(scriptHashes: string[], opts?: { connect?: string[] }): string;
