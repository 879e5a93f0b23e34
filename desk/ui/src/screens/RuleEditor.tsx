// The rule editor: a side sheet over the Rules screen. It edits a form (the
// texts as typed), checks it in the operator's order, shows shadowing and the
// live-match preview against the current flows, and hands the finished record
// to the caller, which saves it through the rules write path.

import * as Dialog from "@radix-ui/react-dialog";
import { useMemo, useState, type ReactNode } from "react";
import type { RuleSeed } from "../lib/deepLink";
import {
  DEEP_TEXT_FIELDS,
  IP_PROTOCOLS,
  IPV4_ONLY_COUNTRIES,
  isValidPattern,
  L7_PROTOCOLS,
  needsAcknowledgement,
  OVER_BUDGET_COUNTRIES,
  parseHhMm,
  previewMatches,
  ruleFromForm,
  shadowing,
  shadowText,
  TCP_FLAG_PRESETS,
  timeWindowText,
  validateForm,
  type Rule,
  type RuleForm,
} from "../lib/rules";
import { useUi } from "../store/uiStore";
import { hiddenMarks } from "../lib/wireField";
import { WireInput } from "../widgets/WireField";
import { WireText } from "../widgets/WireText";
import "./admin.css";

const SEED_FIELDS: Array<[keyof RuleSeed, string]> = [
  ["name", "Name"],
  ["action", "Action"],
  ["dst_ip", "Destination address"],
  ["dst_port", "Destination port"],
  ["process_path", "Process path"],
];

const COUNTRY_CHIPS = ["RU", "KP", "IR", "CN", "BY", "SY", "US", "CA", "GB", "DE", "FR", "NL", "JP", "SG", "IE"];
const DAY_SHORT = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

/** Example values shown in the deep-inspection fields. */
const DEEP_EXAMPLES: Partial<Record<(typeof DEEP_TEXT_FIELDS)[number], string>> = {
  tls_sni: "*.example.com",
  http_host: "api.example.com",
  http_method: "POST",
  http_path: "/upload/*",
  http_user_agent: "curl/*",
  dns_qname: "*.example.net",
  dns_qtype: "TXT",
  ja4_pattern: "t13d*",
  alpn_contains: "h2",
};

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="field">
      <span>{label}</span>
      {children}
    </label>
  );
}

export interface EditorProps {
  /** The rule being edited, or null for a new one. */
  rule: Rule | null;
  initial: RuleForm;
  /** Other rules, for shadowing (the editor's own list or a profile's). */
  others: readonly Rule[];
  seed?: RuleSeed | null;
  /** Saves; answers an error text to show, or null when saved. */
  onSave(rule: Rule): Promise<string | null>;
  onClose(): void;
}

export function RuleEditor({ rule, initial, others, seed, onSave, onClose }: EditorProps) {
  const [f, setF] = useState<RuleForm>(initial);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [country, setCountry] = useState("");
  const flows = useUi((s) => s.flows);
  const patch = (p: Partial<RuleForm>) => setF((x) => ({ ...x, ...p }));
  const base = useMemo(() => (rule ? { id: rule.id, domain: rule.domain, priority: rule.priority } : { id: "", domain: "global", priority: 1000 }), [rule]);
  const draft = useMemo(() => ruleFromForm(f, base), [f, base]);
  const shadow = useMemo(() => (f.enabled ? shadowText(shadowing(draft, others)) : []), [draft, others, f.enabled]);
  const preview = useMemo(() => {
    if (validateForm({ ...f, name: f.name || "x", acknowledge: true }) !== null) return null;
    const hits = flows.filter((fl) => previewMatches(draft, { ...fl, process_name: fl.process }));
    return { hits, total: flows.length };
  }, [draft, f, flows]);
  const ack = needsAcknowledgement(f, base);

  // The name as saved last time it was flagged: a second save keeps the hidden characters on purpose.
  const [flaggedName, setFlaggedName] = useState<string | null>(null);
  const save = async () => {
    const bad = validateForm(f);
    if (bad) {
      setError(bad);
      return;
    }
    const marks = hiddenMarks(f.name);
    if (marks.length > 0 && flaggedName !== f.name) {
      setFlaggedName(f.name);
      setError(
        `The name contains hidden control or format characters (${marks.join(" ")}), shown as marks: they can make ` +
          "it read differently elsewhere. Remove them, or save again to keep them.",
      );
      return;
    }
    setSaving(true);
    const err = await onSave(draft);
    setSaving(false);
    if (err) setError(err);
  };

  const addCountry = (c: string) => {
    const code = c.trim().toUpperCase();
    if (!/^[A-Z]{2}$/.test(code) || f.countries.includes(code)) return;
    patch({ countries: [...f.countries, code] });
  };
  const seedGiven = seed ? SEED_FIELDS.filter(([k]) => seed[k] !== undefined) : [];

  return (
    // Rendered in place (no portal): the editor belongs to the screen that opened it.
    <Dialog.Root open onOpenChange={(o) => !o && onClose()}>
      <>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="sheet rule-editor"
          data-testid="rule-editor"
          aria-describedby={undefined}
          onKeyDown={(e) => {
            if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
              e.preventDefault();
              void save();
            }
          }}
        >
          <Dialog.Title>{rule ? "Edit rule" : "New rule"}</Dialog.Title>
          <p className="muted">Define a rule's match envelope and verdict. Empty match fields are wildcards.</p>
          <p className="muted">
            <kbd>Tab</kbd> next field · <kbd>Ctrl</kbd>+<kbd>S</kbd> save · <kbd>Esc</kbd> cancel
          </p>
          {seedGiven.length > 0 && (
            <section data-testid="rule-seed">
              <h4>From the link</h4>
              <dl>
                {seedGiven.map(([k, label]) => (
                  <div key={k} data-field={k}>
                    <dt>{label}</dt>
                    <dd className="mono">
                      <WireText text={String(seed![k])} wrap />
                    </dd>
                  </div>
                ))}
              </dl>
            </section>
          )}
          <fieldset>
            <Field label="Name">
              <WireInput value={f.name} onValue={(v) => patch({ name: v })} autoFocus />
            </Field>
            <Field label="Verdict">
              <select value={f.verdict} onChange={(e) => patch({ verdict: e.target.value as RuleForm["verdict"] })}>
                <option value="Allow">Allow</option>
                <option value="Block">Block</option>
              </select>
            </Field>
            <label className="check">
              <input type="checkbox" checked={f.enabled} onChange={(e) => patch({ enabled: e.target.checked })} /> Enabled
            </label>
          </fieldset>
          <fieldset>
            <legend>Match envelope</legend>
            <Field label="Process path (substring or glob)">
              <WireInput value={f.process} placeholder="C:\Program Files\App\app.exe" onValue={(v) => patch({ process: v })} />
            </Field>
            <Field label="Destination IP (substring / prefix)">
              <WireInput value={f.dstIp} placeholder="203.0.113.0/24" onValue={(v) => patch({ dstIp: v })} />
            </Field>
            <Field label="Destination port">
              <input inputMode="numeric" value={f.portMin} onChange={(e) => patch({ portMin: e.target.value })} />
            </Field>
            <Field label="…through (range)">
              <input inputMode="numeric" value={f.portMax} onChange={(e) => patch({ portMax: e.target.value })} />
            </Field>
            <Field label="Protocol">
              <select value={f.protocol} onChange={(e) => patch({ protocol: e.target.value })}>
                <option value="">any</option>
                <option value="Tcp">TCP</option>
                <option value="Udp">UDP</option>
                <option value="Icmp">ICMP</option>
                {f.protocol && !["Tcp", "Udp", "Icmp"].includes(f.protocol) && <option value={f.protocol}>{f.protocol}</option>}
              </select>
            </Field>
            <Field label="Direction">
              <select value={f.direction} onChange={(e) => patch({ direction: e.target.value })}>
                <option value="">any</option>
                <option value="Outbound">Outbound</option>
                <option value="Inbound">Inbound</option>
              </select>
            </Field>
            <Field label="IP version">
              <select value={f.ipVersion} onChange={(e) => patch({ ipVersion: e.target.value })}>
                <option value="">any</option>
                <option value="V4">IPv4</option>
                <option value="V6">IPv6</option>
              </select>
            </Field>
          </fieldset>
          <details open={!!f.payload}>
            <summary>Payload pattern (optional)</summary>
            <p className="muted">
              An RE2 regular expression matched against the first captured payload bytes (up to 2,048 bytes; engine mode with deep inspection only).
            </p>
            <Field label="Payload pattern">
              <input className="mono" value={f.payload} onChange={(e) => patch({ payload: e.target.value })} />
            </Field>
            {f.payload && <p data-testid="pattern-state">{isValidPattern(f.payload) ? "✓ Valid pattern" : "⚠ Invalid regular expression"}</p>}
          </details>
          <details>
            <summary>Host, HTTP request, TLS &amp; DNS deep inspection (optional)</summary>
            {DEEP_TEXT_FIELDS.map((k) => (
              <Field key={k} label={k}>
                <WireInput
                  className="mono"
                  value={f.deep[k] ?? ""}
                  placeholder={DEEP_EXAMPLES[k] ?? "glob, e.g. *value*"}
                  onValue={(v) => patch({ deep: { ...f.deep, [k]: v } })}
                />
              </Field>
            ))}
            <Field label="TLS version below">
              <select value={f.tlsVersionBelow} onChange={(e) => patch({ tlsVersionBelow: e.target.value })}>
                <option value="">any</option>
                <option value="771">below TLS 1.2</option>
                <option value="772">below TLS 1.3</option>
              </select>
            </Field>
          </details>
          <fieldset>
            <Field label="Rate limit (packets/second; excess packets drop)">
              <input inputMode="numeric" value={f.rateLimit} onChange={(e) => patch({ rateLimit: e.target.value })} />
            </Field>
            <Field label="Byte-rate cap (bytes/second outbound; paces rather than blocks)">
              <input inputMode="numeric" value={f.shapeRate} onChange={(e) => patch({ shapeRate: e.target.value })} />
            </Field>
            <label className="check">
              <input type="checkbox" checked={f.fragmented} onChange={(e) => patch({ fragmented: e.target.checked })} /> IP fragmented
            </label>
            <label className="check">
              <input type="checkbox" checked={f.mismatch} onChange={(e) => patch({ mismatch: e.target.checked })} /> Port/protocol mismatch
            </label>
          </fieldset>
          <details>
            <summary>IP protocol, TCP flags, ICMP &amp; bogon (optional)</summary>
            <Field label="IP protocol">
              <select value={f.l3Protocol} onChange={(e) => patch({ l3Protocol: e.target.value })}>
                <option value="">any</option>
                {IP_PROTOCOLS.map(([n, name]) => (
                  <option key={n} value={String(n)}>{`${n} — ${name}`}</option>
                ))}
              </select>
            </Field>
            <Field label="App protocol (L7)">
              <input list="l7-protocols" value={f.l7} onChange={(e) => patch({ l7: e.target.value })} />
            </Field>
            <datalist id="l7-protocols">
              {L7_PROTOCOLS.map((p) => (
                <option key={p} value={p} />
              ))}
            </datalist>
            <Field label="ICMP type">
              <input inputMode="numeric" value={f.icmpType} onChange={(e) => patch({ icmpType: e.target.value })} />
            </Field>
            <Field label="ICMP code">
              <input inputMode="numeric" value={f.icmpCode} onChange={(e) => patch({ icmpCode: e.target.value })} />
            </Field>
            <Field label="IP DSCP">
              <input inputMode="numeric" value={f.dscp} onChange={(e) => patch({ dscp: e.target.value })} />
            </Field>
            <Field label="TTL below">
              <input inputMode="numeric" value={f.ttlBelow} onChange={(e) => patch({ ttlBelow: e.target.value })} />
            </Field>
            <Field label="TCP flags">
              <select value={f.tcpFlags} onChange={(e) => patch({ tcpFlags: e.target.value })}>
                <option value="">any</option>
                {TCP_FLAG_PRESETS.map(([n, fl, m]) => (
                  <option key={n} value={n}>{`${n} (${fl}/${m})`}</option>
                ))}
                {f.tcpPair && <option value="custom">custom (API-set)</option>}
              </select>
            </Field>
            <Field label="Bogon">
              <select value={f.bogon} onChange={(e) => patch({ bogon: e.target.value as RuleForm["bogon"] })}>
                <option value="">any</option>
                <option value="yes">yes</option>
                <option value="no">no</option>
              </select>
            </Field>
          </details>
          <details>
            <summary>Process provenance (optional)</summary>
            <label className="check">
              <input type="checkbox" checked={f.fromInternet} onChange={(e) => patch({ fromInternet: e.target.checked })} /> Downloaded from the internet (mark of the web)
            </label>
            <label className="check">
              <input type="checkbox" checked={f.unusualLocation} onChange={(e) => patch({ unusualLocation: e.target.checked })} /> Runs from a staging directory (temp or recycle bin)
            </label>
            <label className="check">
              <input type="checkbox" checked={f.suspiciousLineage} onChange={(e) => patch({ suspiciousLineage: e.target.checked })} /> Dropper lineage (office application → shell)
            </label>
            <Field label="Trusted signature">
              <select value={f.signed} onChange={(e) => patch({ signed: e.target.value as RuleForm["signed"] })}>
                <option value="">any</option>
                <option value="yes">Yes (signed)</option>
                <option value="no">No (unsigned)</option>
              </select>
            </Field>
            {f.signed === "no" && <p className="warn">“No (unsigned)” is aggressive: scope it to an app.</p>}
            <p className="muted">Unknown provenance never matches.</p>
          </details>
          <details open={f.countries.length > 0}>
            <summary>Destination country (optional)</summary>
            <div className="chips">
              {COUNTRY_CHIPS.map((c) => (
                <button
                  key={c}
                  type="button"
                  className={f.countries.includes(c) ? "chip active" : "chip"}
                  aria-pressed={f.countries.includes(c)}
                  onClick={() => patch({ countries: f.countries.includes(c) ? f.countries.filter((x) => x !== c) : [...f.countries, c] })}
                >
                  {c}
                </button>
              ))}
            </div>
            <Field label="Country code">
              <input
                value={country}
                maxLength={2}
                onChange={(e) => setCountry(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") {
                    e.preventDefault();
                    addCountry(country);
                    setCountry("");
                  }
                }}
              />
            </Field>
            {f.countries.length > 0 && <p data-testid="countries">Countries: {f.countries.join(", ")}</p>}
            <ul className="muted">
              <li>Enforced driver-free by per-country filters.</li>
              {f.countries.some((c) => IPV4_ONLY_COUNTRIES.includes(c)) && (
                <li>IPv6 coverage partial for {f.countries.filter((c) => IPV4_ONLY_COUNTRIES.includes(c)).join(", ")}.</li>
              )}
              {f.countries.some((c) => OVER_BUDGET_COUNTRIES.includes(c)) && (
                <li>Too large for driver-free enforcement: {f.countries.filter((c) => OVER_BUDGET_COUNTRIES.includes(c)).join(", ")}.</li>
              )}
              <li>Not enforced as a country block unless the rule is an active outbound Block scoped to an app with no destination address.</li>
              <li>Deep-inspection conditions cannot narrow a country block.</li>
            </ul>
            {ack && (
              <label className="check">
                <input type="checkbox" checked={f.acknowledge} onChange={(e) => patch({ acknowledge: e.target.checked })} /> I understand this rule enforces
                nothing without deep inspection … and want to save it anyway.
              </label>
            )}
          </details>
          <details open={f.timeOn}>
            <summary>Active hours (optional)</summary>
            <label className="check">
              <input type="checkbox" checked={f.timeOn} onChange={(e) => patch({ timeOn: e.target.checked })} /> Restrict to time window
            </label>
            {f.timeOn && (
              <>
                <div className="chips">
                  {DAY_SHORT.map((d, i) => (
                    <button
                      key={d}
                      type="button"
                      className={f.days.includes(i) ? "chip active" : "chip"}
                      aria-pressed={f.days.includes(i)}
                      onClick={() => patch({ days: f.days.includes(i) ? f.days.filter((x) => x !== i) : [...f.days, i] })}
                    >
                      {d}
                    </button>
                  ))}
                </div>
                <Field label="Start">
                  <input value={f.start} placeholder="09:00" onChange={(e) => patch({ start: e.target.value })} />
                </Field>
                <Field label="End">
                  <input value={f.end} placeholder="17:00" onChange={(e) => patch({ end: e.target.value })} />
                </Field>
                {parseHhMm(f.start) !== null && parseHhMm(f.end) !== null && (
                  <p data-testid="time-summary">
                    {timeWindowText({ days: f.days, start_min: parseHhMm(f.start)!, end_min: parseHhMm(f.end)! })}
                  </p>
                )}
              </>
            )}
          </details>
          <section aria-label="Conflicts and preview">
            {shadow.map((t) => (
              <p key={t} className="warn" data-testid="shadowing">
                <WireText text={t} wrap max={600} />
              </p>
            ))}
            {preview &&
              (preview.hits.length === 0 ? (
                <p className="muted" data-testid="preview">No current connections match this rule.</p>
              ) : (
                <div data-testid="preview">
                  <p>{`Would match ${preview.hits.length} of ${preview.total} current connection(s)`}</p>
                  <ul className="mono">
                    {preview.hits.slice(0, 5).map((h) => (
                      <li key={h.uid}>
                        <WireText text={`${h.process || "<unknown>"} → ${h.dst_ip}:${h.dst_port}`} />
                      </li>
                    ))}
                  </ul>
                </div>
              ))}
          </section>
          {error && (
            <p role="alert" className="banner-error" data-testid="editor-error">
              <WireText text={error} wrap max={600} />
            </p>
          )}
          <footer>
            <button type="button" className="ghost" onClick={onClose}>
              Cancel
            </button>
            <button type="button" onClick={() => void save()} disabled={saving}>
              {saving ? "Saving…" : rule ? "Save changes" : "Create rule"}
            </button>
          </footer>
        </Dialog.Content>
      </>
    </Dialog.Root>
  );
}
