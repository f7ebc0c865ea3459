import { act, render, screen, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { isActive } from "./navigation";

const getSetting = vi.fn();
const invoke = vi.fn();
// The Dashboard's two loads stay pending and the Database page finds no records: these tests are about the shell.
vi.mock("../api/api", () => ({
  api: {
    getSetting: (...a: unknown[]) => getSetting(...a),
    getStatistics: () => new Promise(() => {}),
    getAnalytics: () => new Promise(() => {}),
    queryRecords: () => Promise.resolve({ records: [], ids: null, total: 0, page: 1, page_size: 100, total_pages: 0, undated: 0, companies: [] }),
  },
}));
vi.mock("../api/bridge", () => ({
  invoke: (...a: unknown[]) => invoke(...a),
  inDesktopWindow: () => false,
  listen: async () => () => {},
}));
// The sync indicator and the update button need their providers; their own tests cover them.
vi.mock("../providers/SyncIndicator", () => ({ SyncIndicator: () => null }));
vi.mock("../providers/UpdateButton", () => ({ UpdateButton: () => null, UpdateMark: () => null }));

const { Sidebar } = await import("./Sidebar");
const { AppRoutes } = await import("./routes");
const { PdfQueueProvider } = await import("../providers/PdfQueueProvider");

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((res) => (resolve = res));
  return { promise, resolve };
}

const labels = () => within(screen.getByRole("navigation")).getAllByRole("link").map((a) => a.textContent);
const ALL = ["Dashboard", "Import", "Database", "PDF Editor", "Analytics", "Settings", "About"];
const WITHOUT_ANALYTICS = ALL.filter((l) => l !== "Analytics");

function sendSettingsChanged(key: string, value: unknown) {
  act(() => {
    window.dispatchEvent(new CustomEvent("settings-changed", { detail: { key, value } }));
  });
}

beforeEach(() => {
  getSetting.mockReset().mockResolvedValue(null);
  invoke.mockReset().mockResolvedValue("0.6.6");
});

describe("Sidebar", () => {
  it.each([
    [null, ALL],
    ["true", ALL],
    ["false", WITHOUT_ANALYTICS],
    ["TRUE", WITHOUT_ANALYTICS],
    ["", WITHOUT_ANALYTICS],
  ])("with showAnalytics %j shows %j", async (saved, shown) => {
    getSetting.mockResolvedValue(saved);
    render(<MemoryRouter><Sidebar /></MemoryRouter>);
    await screen.findByText("v0.6.6");
    expect(getSetting).toHaveBeenCalledWith("showAnalytics");
    expect(labels()).toEqual(shown);
  });

  it("shows the Analytics entry when the read fails, and v0.0.0 when the version cannot be read", async () => {
    getSetting.mockRejectedValue("Database error: x");
    invoke.mockRejectedValue("no app service");
    render(<MemoryRouter><Sidebar /></MemoryRouter>);
    await act(async () => {});
    expect(invoke).toHaveBeenCalledWith("plugin:app|version");
    expect(screen.getByText("v0.0.0")).toBeTruthy();
    expect(labels()).toEqual(ALL);
  });

  it("follows settings-changed live, and a late read overrides an earlier event", async () => {
    const read = deferred<string | null>();
    getSetting.mockReturnValue(read.promise);
    render(<MemoryRouter><Sidebar /></MemoryRouter>);
    sendSettingsChanged("showAnalytics", false);
    expect(labels()).toEqual(WITHOUT_ANALYTICS);
    await act(async () => read.resolve("true"));
    expect(labels()).toEqual(ALL);
    sendSettingsChanged("theme", false);
    expect(labels()).toEqual(ALL);
    sendSettingsChanged("showAnalytics", false);
    expect(labels()).toEqual(WITHOUT_ANALYTICS);
    sendSettingsChanged("showAnalytics", true);
    expect(labels()).toEqual(ALL);
    expect(labels()[4]).toBe("Analytics");
  });

  it.each([
    ["/", "Dashboard"],
    ["/import", "Import"],
    ["/database", "Database"],
    ["/database/records", "Database"],
    ["/pdf-editor", "PDF Editor"],
    ["/analytics", "Analytics"],
    ["/settings", "Settings"],
    ["/about", "About"],
    ["/aboutx", null],
    ["/nowhere", null],
  ])("on %s marks %s as the current page", async (path, current) => {
    render(<MemoryRouter initialEntries={[path]}><Sidebar /></MemoryRouter>);
    await screen.findByText("v0.6.6");
    const marked = screen.queryAllByRole("link").filter((a) => a.getAttribute("aria-current") === "page");
    expect(marked.map((a) => a.textContent)).toEqual(current ? [current] : []);
  });
});

describe("isActive", () => {
  it.each([
    ["/", "/", true],
    ["/import", "/", false],
    ["/import", "/import", true],
    ["/import/x", "/import", true],
    ["/imports", "/import", false],
  ])("path %s, entry %s: %s", (path, entry, active) => {
    expect(isActive(path, entry)).toBe(active);
  });
});

describe("routes", () => {
  it.each([
    ["/", "Dashboard"],
    ["/import", "Import Records"],
    ["/database", "Database"],
    ["/about", "Velnor"],
  ])("%s shows its page in the main area", async (path, heading) => {
    render(<MemoryRouter initialEntries={[path]}><PdfQueueProvider><AppRoutes /></PdfQueueProvider></MemoryRouter>);
    const main = screen.getByRole("main");
    expect((await within(main).findAllByRole("heading"))[0].textContent).toBe(heading);
    await act(async () => {});
  });

  it("an unknown path shows the layout with an empty main area", async () => {
    render(<MemoryRouter initialEntries={["/no/such/page"]}><AppRoutes /></MemoryRouter>);
    expect(screen.getByRole("navigation")).toBeTruthy();
    expect(screen.getByRole("main").innerHTML).toBe("");
    await act(async () => {});
  });
});
