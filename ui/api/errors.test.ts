import { describe, expect, it } from "vitest";

import { errorText } from "./errors";

describe("errorText", () => {
  it.each([
    ["a core rejection is shown itself", "Database error: locked", "Database error: locked"],
    ["an error object gives its message", new Error("boom"), "boom"],
    ["a message-bearing object gives its message", { message: "bad" }, "bad"],
    ["anything else gives the fallback", { code: 3 }, "Failed to load"],
    ["an error without a message gives the fallback", new Error(""), "Failed to load"],
    ["undefined gives the fallback", undefined, "Failed to load"],
  ])("%s", (_name, error, shown) => {
    expect(errorText(error, "Failed to load")).toBe(shown);
  });
});
