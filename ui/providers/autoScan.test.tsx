import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const calls = vi.hoisted(() => ({ loadSettings: vi.fn(), scanFolderNow: vi.fn(), getWatchStatus: vi.fn() }));
vi.mock("../api/api", () => ({ api: calls }));
const events = vi.hoisted(() => ({ handler: null as ((payload: unknown) => void) | null, listened: [] as string[] }));
vi.mock("../api/bridge", () => ({
  listenInEffect: (event: string, handler: (payload: unknown) => void) => {
    events.listened.push(event);
    events.handler = handler;
    return () => (events.handler = null);
  },
}));

import { AutoScanProvider } from "./AutoScanProvider";
import { countNew, startupScan } from "./autoScan";

describe("startupScan", () => {
  it.each([
    [{}, null],
    [{ autoScanEnabled: "true" }, null],
    [{ autoScanEnabled: "true", autoScanPath: "" }, null],
    [{ autoScanEnabled: "True", autoScanPath: "/r" }, null],
    [{ autoScanEnabled: "false", autoScanPath: "/r" }, null],
    [{ autoScanEnabled: "true", autoScanPath: "/r" }, { path: "/r", recursive: true }],
    [{ autoScanEnabled: "true", autoScanPath: "/r", autoScanRecursive: "" }, { path: "/r", recursive: true }],
    [{ autoScanEnabled: "true", autoScanPath: "/r", autoScanRecursive: "false" }, { path: "/r", recursive: false }],
    [{ autoScanEnabled: "true", autoScanPath: "/r", autoScanRecursive: "true" }, { path: "/r", recursive: true }],
  ])("%j → %j", (settings, scan) => {
    expect(startupScan(settings as Record<string, string>)).toEqual(scan);
  });

  it("counts only stored, non-duplicate results", () => {
    const r = (success: boolean, is_duplicate: boolean) => ({ success, is_duplicate });
    expect(countNew([r(true, false), r(true, true), r(false, true), r(false, false), r(true, false)])).toBe(2);
  });
});

describe("AutoScanProvider", () => {
  beforeEach(() => {
    calls.getWatchStatus.mockResolvedValue({ is_running: false, path: null, recursive: false });
    events.handler = null;
    events.listened = [];
    vi.useFakeTimers();
    vi.spyOn(console, "log").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    calls.loadSettings.mockReset();
    calls.scanFolderNow.mockReset();
    calls.getWatchStatus.mockReset();
  });

  const ok = (n: number) => Array.from({ length: n }, () => ({ success: true, is_duplicate: false, message: "", record_id: 1, path: "x" }));

  it.each([
    [3, "Imported 3 new records"],
    [1, "Imported 1 new record"],
  ])("announces %i new records and closes after 8 s", async (n, text) => {
    calls.loadSettings.mockResolvedValue({ autoScanEnabled: "true", autoScanPath: "/r" });
    calls.scanFolderNow.mockResolvedValue(ok(n));
    render(<AutoScanProvider><p>page</p></AutoScanProvider>);
    await act(async () => {});
    expect(calls.scanFolderNow).toHaveBeenCalledWith("/r", true);
    expect(screen.getByText(text)).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(7999));
    expect(screen.queryByText(text)).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.queryByText(text)).toBeNull();
  });

  it("shows nothing for duplicates only, and does not scan when switched off", async () => {
    calls.loadSettings.mockResolvedValue({ autoScanEnabled: "true", autoScanPath: "/r" });
    calls.scanFolderNow.mockResolvedValue([{ success: false, is_duplicate: true, message: "", record_id: null, path: "x" }]);
    const { unmount } = render(<AutoScanProvider />);
    await act(async () => {});
    expect(screen.queryByText(/Imported/)).toBeNull();
    unmount();

    calls.loadSettings.mockResolvedValue({ autoScanPath: "/r" });
    render(<AutoScanProvider />);
    await act(async () => {});
    expect(calls.scanFolderNow).toHaveBeenCalledTimes(1);
  });

  it("names the files the start-up scan could not import, also when nothing was new", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    calls.loadSettings.mockResolvedValue({ autoScanEnabled: "true", autoScanPath: "/r" });
    const failed = (name: string) => ({ success: false, is_duplicate: false, message: `Failed to parse PDF data: ${name}`, record_id: null, path: `/r/${name}.pdf` });
    calls.scanFolderNow.mockResolvedValue([failed("a"), failed("b"), failed("c"), failed("d"), failed("e")]);
    render(<AutoScanProvider />);
    await act(async () => {});
    expect(screen.getByText("Auto-Scan Complete")).toBeTruthy();
    expect(screen.queryByText(/^Imported/)).toBeNull();
    expect(screen.getByText("5 files could not be imported:")).toBeTruthy();
    expect(screen.getByText("a.pdf: Failed to parse PDF data: a")).toBeTruthy();
    expect(screen.getByText("c.pdf: Failed to parse PDF data: c")).toBeTruthy();
    expect(screen.queryByText(/^d\.pdf/)).toBeNull();
    expect(screen.getByText("and 2 more")).toBeTruthy();
  });

  it("logs a failed scan and shows no toast", async () => {
    calls.loadSettings.mockResolvedValue({ autoScanEnabled: "true", autoScanPath: "/gone" });
    calls.scanFolderNow.mockRejectedValue("Path does not exist: /gone");
    render(<AutoScanProvider />);
    await act(async () => {});
    expect(console.error).toHaveBeenCalledWith("Auto-scan failed:", "Path does not exist: /gone");
    expect(screen.queryByText(/Imported/)).toBeNull();
  });
});

describe("the folder watch's imports", () => {
  beforeEach(() => {
    calls.loadSettings.mockResolvedValue({});
    calls.getWatchStatus.mockResolvedValue({ is_running: true, path: "/w", recursive: false });
    events.handler = null;
    events.listened = [];
    vi.useFakeTimers();
    vi.spyOn(console, "log").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const result = (success: boolean, is_duplicate: boolean) => ({ path: "/w/a.pdf", success, is_duplicate, message: "", record_id: null });

  it("are counted in one toast while it is shown, and tell the screens that records changed", async () => {
    const changed = vi.fn();
    window.addEventListener("records-changed", changed);
    render(<AutoScanProvider />);
    await act(async () => {});
    expect(events.listened).toEqual(["auto-scan-result"]);
    await act(async () => events.handler?.(result(true, false)));
    expect(screen.getByText("Imported 1 new record from the watched folder")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(5000));
    await act(async () => {
      events.handler?.(result(false, true));
      events.handler?.(result(true, false));
    });
    expect(screen.getByText("Imported 2 new records from the watched folder")).toBeTruthy();
    expect(changed).toHaveBeenCalledTimes(2);
    // Eight seconds after the last import.
    await act(async () => vi.advanceTimersByTime(7999));
    expect(screen.queryByText(/from the watched folder/)).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.queryByText(/from the watched folder/)).toBeNull();
    window.removeEventListener("records-changed", changed);
  });

  it("name each file that could not be imported, with its reason, until the toast is closed", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    render(<AutoScanProvider />);
    await act(async () => {});
    await act(async () => {
      events.handler?.(result(true, false));
      events.handler?.({ ...result(false, false), path: "/w/broken.pdf", message: "Failed to extract PDF text: damaged" });
    });
    expect(screen.getByText("Imported 1 new record from the watched folder")).toBeTruthy();
    expect(screen.getByText("1 file could not be imported:")).toBeTruthy();
    expect(screen.getByText("broken.pdf: Failed to extract PDF text: damaged")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(screen.getByText("broken.pdf: Failed to extract PDF text: damaged")).toBeTruthy();
    await act(async () => screen.getByRole("button", { name: "Close" }).click());
    expect(screen.queryByText(/could not be imported/)).toBeNull();
  });

  it("are not listened for while no watch runs", async () => {
    calls.getWatchStatus.mockResolvedValue({ is_running: false, path: null, recursive: false });
    render(<AutoScanProvider />);
    await act(async () => {});
    expect(events.listened).toEqual([]);
  });
});
