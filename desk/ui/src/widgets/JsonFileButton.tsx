// A button that opens the file chooser for one JSON file, with the hidden
// input behind it: the chosen file is handed over once, and the input is
// cleared at once so that choosing the same file again reads it again.

import { useRef } from "react";

export function JsonFileButton({ label, testid, onFile }: { label: string; testid: string; onFile(f: File): void }) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <>
      <button type="button" onClick={() => input.current?.click()}>
        {label}
      </button>
      <input
        ref={input}
        type="file"
        accept="application/json,.json"
        hidden
        data-testid={testid}
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = "";
          if (f) onFile(f);
        }}
      />
    </>
  );
}
