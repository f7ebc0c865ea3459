import { render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";

import { PageErrorBoundary } from "./PageErrorBoundary";
import { chunkPage } from "./chunkPage";

afterEach(() => vi.restoreAllMocks());

it("shows nothing until the chunk is in, then the page; the chunk is loaded once for every mount", async () => {
  const load = vi.fn(() => Promise.resolve(() => <p>loaded page</p>));
  const Page = chunkPage(load);
  const first = render(<Page />);
  expect(first.container.textContent).toBe("");
  expect(await screen.findByText("loaded page")).toBeTruthy();
  first.unmount();
  render(<Page />);
  expect(screen.getByText("loaded page")).toBeTruthy();
  expect(load).toHaveBeenCalledTimes(1);
});

it("hands a chunk that cannot be loaded to the page's error boundary, and tries again on the next mount", async () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  const load = vi.fn(() => Promise.reject(new Error("chunk missing")));
  const Page = chunkPage(load);
  const wrapped = () => (
    <PageErrorBoundary>
      <Page />
    </PageErrorBoundary>
  );
  const first = render(wrapped());
  expect(await screen.findByText("chunk missing")).toBeTruthy();
  first.unmount();
  render(wrapped());
  expect(await screen.findByText("chunk missing")).toBeTruthy();
  expect(load).toHaveBeenCalledTimes(2);
});
