import { parquetReadObjects } from "hyparquet";
import { describe, expect, it } from "vitest";
import { resultParquet } from "../../src/widgets/parquetExport";

describe("a query result written as Parquet reads back with an independent reader", () => {
  it("keeps texts, numbers, booleans and nulls exactly", async () => {
    const columns = ["name", "n", "ratio", "ok", "big"];
    const rows = [
      ["quote ' \" back\\slash \u0001\n\u202e", 1, 0.5, true, "9007199254740993"],
      [null, -7, null, false, null],
      ["", 9_007_199_254_740_991, 2, null, "1"],
    ];
    const bytes = resultParquet(columns, rows);
    const file = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
    const back = await parquetReadObjects({ file });
    expect(back).toEqual([
      { name: rows[0]![0], n: 1n, ratio: 0.5, ok: true, big: "9007199254740993" },
      { name: null, n: -7n, ratio: null, ok: false, big: null },
      { name: "", n: 9_007_199_254_740_991n, ratio: 2, ok: null, big: "1" },
    ]);
  });

  it("writes an empty result with its columns", async () => {
    const bytes = resultParquet(["a"], []);
    const back = await parquetReadObjects({ file: bytes.buffer as ArrayBuffer });
    expect(back).toEqual([]);
  });
});
