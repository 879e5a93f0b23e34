// The frame of every card on the DNS screen's Settings tab (and of bypass
// prevention where Settings mounts it), with the cards' styles.

import type { ReactNode } from "react";
import "../admin.css";

export function Card({ title, children, testid }: { title: string; children: ReactNode; testid: string }) {
  return (
    <article className="admin-card" data-testid={testid} aria-label={title}>
      <header>
        <strong>{title}</strong>
      </header>
      {children}
    </article>
  );
}
