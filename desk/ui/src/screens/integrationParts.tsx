// Parts the Forwarding and Webhooks cards share: a text field that saves when
// the operator leaves it, and the connection test button with its result.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../lib/errors";
import { WireText } from "../widgets/WireText";

/** A field that keeps what is typed and hands it over on leaving (or Enter); the shell's value shows when it is not being edited. */
export function CommitField({
  label,
  value,
  onCommit,
  type = "text",
  placeholder,
  children,
}: {
  label: string;
  value: string;
  onCommit(v: string): void;
  type?: "text" | "password" | "number";
  placeholder?: string;
  children?: ReactNode;
}) {
  const [text, setText] = useState(value);
  const editing = useRef(false);
  useEffect(() => {
    if (!editing.current) setText(value);
  }, [value]);
  const commit = () => {
    editing.current = false;
    if (text !== value) onCommit(text);
  };
  return (
    <label className="field">
      <span>{label}</span>
      <input
        type={type}
        value={text}
        placeholder={placeholder}
        autoComplete="off"
        onFocus={() => (editing.current = true)}
        onChange={(e) => {
          editing.current = true;
          setText(e.target.value);
        }}
        onBlur={commit}
        onKeyDown={(e) => e.key === "Enter" && (e.currentTarget as HTMLInputElement).blur()}
      />
      {children}
    </label>
  );
}

export type TestState = { phase: "idle" } | { phase: "testing" } | { phase: "done"; ok: boolean; error?: string };

export const TEST_RESULT_MS = 2500;

/** Runs a connection test; the result shows for 2.5 s. */
export function useConnectionTest(run: () => Promise<void>): [TestState, () => void] {
  const [state, setState] = useState<TestState>({ phase: "idle" });
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const start = () => {
    setState({ phase: "testing" });
    run().then(
      () => setState({ phase: "done", ok: true }),
      (err) => setState({ phase: "done", ok: false, error: errorText(err) }),
    ).finally(() => {
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setState({ phase: "idle" }), TEST_RESULT_MS);
    });
  };
  return [state, start];
}

export function TestButton({ label, okText, state, onTest, disabled }: { label: string; okText: string; state: TestState; onTest(): void; disabled?: boolean }) {
  return (
    <span data-testid="test-result">
      <button type="button" onClick={onTest} disabled={disabled || state.phase === "testing"}>
        {state.phase === "testing" ? "Testing…" : label}
      </button>{" "}
      {state.phase === "done" && (
        <span className={state.ok ? "verdict-allow" : "verdict-block"} role="status">
          {state.ok ? okText : "Failed"}
          {!state.ok && state.error && (
            <>
              {" — "}
              <WireText text={state.error} max={200} />
            </>
          )}
        </span>
      )}
    </span>
  );
}

/** A whole number ≥ 1 from a text, or null. */
export function batchSize(text: string): number | null {
  return /^\d+$/.test(text.trim()) && Number(text) >= 1 ? Number(text) : null;
}

export { ReadNote, readState, type ReadState } from "../widgets/ReadNote";
