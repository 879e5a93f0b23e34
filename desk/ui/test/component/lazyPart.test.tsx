// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Suspense, type ComponentType } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { lazyPart } from "../../src/layout/ErrorBoundary";
import { HANG_GUARD_MS } from "./hangGuard";

const hangGuard = { timeout: HANG_GUARD_MS };

afterEach(cleanup);

/** A loader that fails as a chunk of a program that is gone does, `failures` times, then brings the part. */
function loader(failures: number) {
  let calls = 0;
  const load = vi.fn(() => {
    calls++;
    if (calls <= failures) return Promise.reject(new TypeError("Failed to fetch dynamically imported module: /assets/Part-x.js"));
    return Promise.resolve({ default: ({ label }: { label: string }) => <p>part {label}</p> });
  });
  return load;
}

/** A page with the part beside the rest of it. */
function Page({ Part }: { Part: ComponentType<{ label: string }> }) {
  return (
    <main>
      <h1>the rest of the page</h1>
      <Suspense fallback={<p>loading</p>}>
        <Part label="one" />
      </Suspense>
    </main>
  );
}

describe("a lazily loaded part of the page", () => {
  it("that fails to load says so in its place, keeps the rest, and fetches anew on each try until it comes", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const load = loader(2);
    const Part = lazyPart("Guidance", load);
    render(<Page Part={Part} />);
    for (const tries of [1, 2]) {
      const alert = await screen.findByRole("alert", {}, hangGuard);
      expect(alert.textContent).toContain("Guidance crashed");
      expect(alert.textContent).toContain("TypeError: Failed to fetch dynamically imported module");
      expect(screen.getByRole("heading", { name: "the rest of the page" })).toBeTruthy();
      expect(load).toHaveBeenCalledTimes(tries);
      fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    }
    expect((await screen.findByText("part one", {}, hangGuard)).tagName).toBe("P");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(load).toHaveBeenCalledTimes(3);
    vi.restoreAllMocks();
  });

  it("that loads is drawn with its props and no wrapper of its own", async () => {
    const Part = lazyPart("Guidance", loader(0));
    const { container } = render(<Page Part={Part} />);
    await screen.findByText("part one", {}, hangGuard);
    expect(container.querySelector("main")!.lastElementChild!.outerHTML).toBe("<p>part one</p>");
  });
});
