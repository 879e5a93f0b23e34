import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { isTypingTarget } from "../lib/keys";
import { connectionsOf, COUNTDOWN_MS, SCOPES, WARN_LAST_MS, type Answer, type Prompt, type Scope } from "../lib/prompts";
import { signerOf, type Signer } from "../shell/processInfo";
import { geoCache } from "../store/live";
import { answerEntry, answerPrompt, usePromptPick } from "../store/prompts";
import { WireText } from "../widgets/WireText";

const KEY_ANSWERS: Record<string, Answer> = { a: "allow", s: "allow_always", b: "block", x: "block_always", escape: "dismiss" };

/** Seconds left of the head prompt's hold; restarts whenever the head changes and answers dismiss at 0. */
function useCountdown(head: Prompt | undefined): number {
  const [left, setLeft] = useState(COUNTDOWN_MS);
  const id = head?.prompt_id;
  useEffect(() => {
    if (id === undefined) return;
    const start = Date.now();
    setLeft(COUNTDOWN_MS);
    const t = window.setInterval(() => {
      const rest = COUNTDOWN_MS - (Date.now() - start);
      if (rest <= 0) {
        window.clearInterval(t);
        void answerPrompt("dismiss");
      } else setLeft(rest);
    }, 250);
    return () => window.clearInterval(t);
  }, [id]);
  return left;
}

/** The prompt surface: the head of the queue, in interactive mode only. */
export function PromptSurface() {
  const { interactive, queue, style, grouping } = usePromptPick((s) => ({ interactive: s.interactive, queue: s.queue, style: s.style, grouping: s.grouping }));
  const head = interactive ? queue[0] : undefined;
  if (!head) return null;
  return (
    <PromptCard key={head.prompt_id} head={head} more={queue.length - 1} style={style}>
      {style === "toast" && grouping && <Inbox queue={queue} />}
    </PromptCard>
  );
}

/**
 * The grouped inbox of the toast style: one entry per process with the count
 * of its held connections, each answered in bulk (every connection of the
 * entry gets the same once-only answer).
 */
function Inbox({ queue }: { queue: readonly Prompt[] }) {
  if (queue.length < 2 && (queue[0]?.more?.length ?? 0) === 0) return null;
  return (
    <ul className="prompt-inbox" data-testid="prompt-inbox" aria-label="Inbox">
      {queue.map((q) => {
        const n = connectionsOf(q).length;
        const name = q.process_name || "Unknown app";
        return (
          <li key={q.prompt_id} data-prompt={q.prompt_id}>
            <WireText text={name} max={40} /> <span className="chip">{n === 1 ? "1 connection" : `${n} connections`}</span>
            <button type="button" className="primary" aria-label={`Allow ${n} from ${name}`} onClick={() => void answerEntry(q.prompt_id, "allow")}>
              Allow
            </button>
            <button type="button" className="danger" aria-label={`Block ${n} from ${name}`} onClick={() => void answerEntry(q.prompt_id, "block")}>
              Block
            </button>
          </li>
        );
      })}
    </ul>
  );
}

function PromptCard({ head, more, style, children }: { head: Prompt; more: number; style: string; children?: ReactNode }) {
  const [scope, setScope] = useState<Scope>("connection");
  const scopeRef = useRef(scope);
  scopeRef.current = scope;
  const left = useCountdown(head);
  const [signer, setSigner] = useState<Signer>(null);
  useEffect(() => {
    let live = true;
    if (head.process_path) void signerOf(head.process_path).then((s) => live && setSigner(s));
    return () => {
      live = false;
    };
  }, [head.process_path]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.altKey || e.metaKey || isTypingTarget(e.target)) return;
      const a = KEY_ANSWERS[e.key.toLowerCase()];
      if (!a) return;
      e.preventDefault();
      void answerPrompt(a, scopeRef.current);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  const answer = (a: Answer) => void answerPrompt(a, scope);
  const secs = Math.ceil(left / 1000);
  const geo = geoCache.get(head.dst_ip);
  const body = (
    <div className="prompt-body" data-testid="prompt">
      {more > 0 && (
        <div className="prompt-more">
          New connection <span className="chip">+{more} more</span>
        </div>
      )}
      <div className="prompt-identity">
        <strong>
          <WireText text={head.process_name || "Unknown app"} />
        </strong>
        {head.process_path && (
          <div className="muted">
            <WireText text={head.process_path} max={160} />
          </div>
        )}
        {signer && (
          <div className="prompt-signer" title={signer.detail}>
            {signer.line}
            <div className="muted">{signer.detail}</div>
          </div>
        )}
      </div>
      <div className="prompt-dest">
        <span className="muted">Connecting to</span>{" "}
        <WireText text={`${head.dst_ip}:${head.dst_port}`} />
        {head.domain && (
          <>
            {" "}
            <WireText text={head.domain} />
          </>
        )}
        {head.tls_sni && (
          <>
            {" "}
            <span>
              SNI: <WireText text={head.tls_sni} />
            </span>
          </>
        )}
        {" "}
        {geo?.country_code && (
          <span className="chip">
            {geo.country_code}
            {geo.asn ? ` · AS${geo.asn}` : ""}
          </span>
        )}{" "}
        <span className="chip">
          <WireText text={`${head.protocol} ${head.direction}`.trim()} />
        </span>
      </div>
      <p className="prompt-note">
        Quarnel is holding this connection while you decide. “Block always” blocks it and this app’s future connections; “Allow always”
        permits them. If you don’t answer, it’s allowed automatically — the safe, fail-open default.
      </p>
      <div className="prompt-scopes" role="radiogroup" aria-label="Remember for (Always)">
        {SCOPES.map(([id, label]) => (
          <button key={id} type="button" role="radio" aria-checked={scope === id} className={scope === id ? "chip active" : "chip"} onClick={() => setScope(id)}>
            {label}
          </button>
        ))}
      </div>
      <div className="prompt-actions">
        <button type="button" className="primary" title="Allow this once (A)" onClick={() => answer("allow")}>
          Allow
        </button>
        <button type="button" className="danger" title="Block this once (B)" onClick={() => answer("block")}>
          Block
        </button>
        <button type="button" className="ghost" title="Always allow (S)" onClick={() => answer("allow_always")}>
          Allow always
        </button>
        <button type="button" className="ghost" title="Always block (X)" onClick={() => answer("block_always")}>
          Block always
        </button>
      </div>
      <footer className="prompt-footer">
        <Ring left={left} />
        <span data-testid="prompt-countdown">Auto-allows in {secs}s if you don't decide — the safe default.</span>
        <kbd>A · S · B · X · Esc</kbd>
      </footer>
      {children}
    </div>
  );
  if (style === "modal") {
    return (
      <Dialog.Root open onOpenChange={(o) => !o && answer("dismiss")}>
        <Dialog.Portal>
          <Dialog.Overlay className="dialog-overlay" />
          <Dialog.Content className="dialog prompt-modal" aria-describedby={undefined} onEscapeKeyDown={(e) => e.preventDefault()}>
            <Dialog.Title>New connection</Dialog.Title>
            {body}
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    );
  }
  return <Strip>{body}</Strip>;
}

function Strip({ children }: { children: ReactNode }) {
  return (
    <div className="prompt-strip" role="alertdialog" aria-label="New connection — action required">
      {children}
    </div>
  );
}

function Ring({ left }: { left: number }) {
  const frac = Math.max(0, Math.min(1, left / COUNTDOWN_MS));
  const c = 2 * Math.PI * 8;
  return (
    <svg width="20" height="20" viewBox="0 0 20 20" aria-hidden className={left <= WARN_LAST_MS ? "ring ring-warn" : "ring"}>
      <circle cx="10" cy="10" r="8" fill="none" strokeWidth="2" stroke="currentColor" strokeDasharray={`${c * frac} ${c}`} transform="rotate(-90 10 10)" />
    </svg>
  );
}
