// Saves a text as a file through the browser's download (used outside the
// shell, and for files the shell has no save dialog for).

export function downloadText(fileName: string, text: string, type = "application/json"): void {
  if (typeof document === "undefined") return;
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = fileName;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

/** Reads a file the operator picked, refusing one larger than `limit` bytes before reading it. */
export async function readPickedFile(file: File, limit: number): Promise<{ ok: true; text: string } | { ok: false; error: string }> {
  if (file.size > limit) return { ok: false, error: `File is too large (${file.size} bytes; the limit is ${limit}).` };
  try {
    return { ok: true, text: await file.text() };
  } catch {
    return { ok: false, error: "read" };
  }
}
