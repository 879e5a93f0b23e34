// Small pieces every Settings tab draws with: a titled card and a labelled switch.

import type { ReactNode } from "react";

export function Card({ title, testid, badge, children }: { title: string; testid: string; badge?: ReactNode; children: ReactNode }) {
  return (
    <article className="admin-card settings-card" data-testid={testid} aria-label={title}>
      <header>
        <strong>{title}</strong>
        {badge}
      </header>
      {children}
    </article>
  );
}

export function Switch({ label, checked, onChange, disabled }: { label: string; checked: boolean; onChange(v: boolean): void; disabled?: boolean }) {
  return (
    <label className="check">
      <input type="checkbox" role="switch" aria-label={label} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

/** A labelled figure of a card. */
export function Figures({ rows }: { rows: ReadonlyArray<readonly [string, ReactNode]> }) {
  return (
    <dl>
      {rows.map(([k, v]) => (
        <div key={k} className="settings-figure">
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}
