import { describe, expect, it } from "vitest";

import { rowKeyTarget } from "./keys";

describe("rowKeyTarget", () => {
  it.each([
    ["ArrowDown", 0, 1],
    ["ArrowDown", 9, 9],
    ["ArrowUp", 5, 4],
    ["ArrowUp", 0, 0],
    ["Home", 7, 0],
    ["End", 2, 9],
    ["PageDown", 2, 6],
    ["PageDown", 8, 9],
    ["PageUp", 3, 0],
    ["PageUp", 9, 5],
    ["Enter", 4, "open"],
    [" ", 4, "open"],
    ["Tab", 4, null],
    ["a", 4, null],
  ] as const)("%j from row %d of 10 leads to %j", (key, index, target) => {
    expect(rowKeyTarget(key, index, 10, 4)).toBe(target);
  });

  it("leaves every key alone in an empty table", () => {
    for (const key of ["ArrowDown", "Enter", "End"]) expect(rowKeyTarget(key, 0, 0, 4)).toBeNull();
  });
});
