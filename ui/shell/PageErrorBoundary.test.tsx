import { render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";

import { PageErrorBoundary } from "./PageErrorBoundary";

afterEach(() => vi.restoreAllMocks());

function Broken(): never {
  throw new TypeError("savedStamps.map is not a function");
}

it("shows what a page threw, with a reload button, instead of a blank window", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  render(
    <PageErrorBoundary>
      <Broken />
    </PageErrorBoundary>,
  );
  expect(screen.getByRole("alert").textContent).toContain("Something went wrong on this page");
  expect(screen.getByText("savedStamps.map is not a function")).toBeTruthy();
  expect(screen.getByRole("button", { name: "Reload" })).toBeTruthy();
});

it("shows the page itself while it renders", () => {
  render(
    <PageErrorBoundary>
      <p>fine</p>
    </PageErrorBoundary>,
  );
  expect(screen.getByText("fine")).toBeTruthy();
});
