// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { WireInput, WireOption } from "../../src/widgets/WireField";

afterEach(cleanup);

const RLO = "\u202E";

describe("wire texts in form controls", () => {
  it("draws an option's label with marks and the cut, and keeps its value whole", () => {
    const long = "L".repeat(700) + ".exe";
    render(
      <select aria-label="Process" defaultValue="">
        <WireOption value={`report${RLO}rcs.scr`} />
        <WireOption value={long} />
        <WireOption value="curl.exe" label={`curl${RLO}.exe (3)`} max={8} />
        <WireOption value="plain.exe" />
      </select>,
    );
    const [marked, cut, labelled, plain] = screen.getAllByRole("option") as HTMLOptionElement[];
    expect(marked!.textContent).toBe("report<RLO>rcs.scr");
    expect(marked!.value).toBe(`report${RLO}rcs.scr`);
    expect(marked!.title).toBe("report<RLO>rcs.scr");
    expect(cut!.textContent).toBe(`${"L".repeat(512)}…`);
    expect(cut!.value).toBe(long);
    expect(cut!.title).toBe(long);
    expect(labelled!.textContent).toBe("curl<RLO>.ex…");
    expect(labelled!.value).toBe("curl.exe");
    expect(plain!.textContent).toBe("plain.exe");
    expect(plain!.hasAttribute("title")).toBe(false);
    for (const o of [marked, cut, labelled, plain]) expect(o!.textContent).not.toContain(RLO);
  });

  function Field({ start, maxLength }: { start: string; maxLength?: number }) {
    const [v, setV] = useState(start);
    return (
      <>
        <WireInput aria-label="Value" value={v} onValue={setV} maxLength={maxLength} />
        <output data-testid="saved">{JSON.stringify(v)}</output>
      </>
    );
  }
  const saved = () => JSON.parse(screen.getByTestId("saved").textContent!) as string;

  it("holds the whole value past the drawn cut, so typing at its end keeps all of it", () => {
    const start = "program.exe, ".repeat(60);
    render(<Field start={start} maxLength={4096} />);
    const box = screen.getByLabelText<HTMLInputElement>("Value");
    expect(box.value).toBe(start);
    fireEvent.change(box, { target: { value: start + "other.exe" } });
    expect(saved()).toBe(start + "other.exe");
    expect(box.value).toHaveLength(start.length + 9);
  });

  it("shows a value's hidden characters as marks, keeps them through an edit, and saves a typed mark name as typed", () => {
    render(<Field start={`gpj${RLO}exe.png`} />);
    const box = screen.getByLabelText<HTMLInputElement>("Value");
    expect(box.value).toBe("gpj<RLO>exe.png");
    expect(box.hasAttribute("data-marked")).toBe(true);
    fireEvent.change(box, { target: { value: "gpj<RLO>exe.png2" } });
    expect(saved()).toBe(`gpj${RLO}exe.png2`);
    fireEvent.change(box, { target: { value: "gpj<RLO>exe.png2<LRO>" } });
    expect(saved()).toBe(`gpj${RLO}exe.png2<LRO>`);
    expect(saved()).not.toContain("\u202D");
  });
});
