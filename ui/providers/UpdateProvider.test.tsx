import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The bridge is the seam: commands are answered from `answers`, download events are pushed by the test.
const sent: string[] = [];
const answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {};
let emit: ((payload: unknown) => void) | null = null;
vi.mock("../api/bridge", () => ({
  invoke: (command: string, args: Record<string, unknown> = {}) => {
    sent.push(command);
    const answer = answers[command];
    return answer ? answer(args) : Promise.reject(`no answer for ${command}`);
  },
  listen: async (_event: string, handler: (payload: unknown) => void) => {
    emit = handler;
    return () => (emit = null);
  },
}));

const { UpdateProvider, useUpdate } = await import("./UpdateProvider");
const { UpdateButton, UpdateMark } = await import("./UpdateButton");

const FOUND = { rid: 1, currentVersion: "0.6.6", version: "0.7.0", body: "Faster imports", date: "2026-12-01T10:00:00Z", rawJson: {} };
const PENDING = JSON.stringify({ version: "0.7.0", notes: "Faster imports", date: "2026-12-01T10:00:00Z" });

let update: ReturnType<typeof useUpdate>;
function Probe() {
  update = useUpdate();
  return null;
}

let finishDownload: (() => void) | null = null;
let failDownload: ((e: unknown) => void) | null = null;

async function start() {
  render(
    <UpdateProvider>
      <Probe />
      <UpdateButton />
      <UpdateMark />
    </UpdateProvider>,
  );
  await act(async () => {});
}

async function afterFirstCheck() {
  await act(async () => vi.advanceTimersByTime(3_000));
  await act(async () => {});
}

const button = () => screen.queryByRole("button", { name: /Downloading|Update v/ })?.textContent ?? null;
const progress = async (event: unknown) => act(async () => emit?.(event));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(new Date("2026-12-15T12:00:00Z"));
  localStorage.clear();
  sent.length = 0;
  emit = null;
  answers.send_telemetry_ping = async () => null;
  answers["plugin:updater|check"] = async () => FOUND;
  answers["plugin:updater|download"] = () =>
    new Promise((resolve, reject) => {
      finishDownload = () => resolve(null);
      failDownload = reject;
    });
  answers["plugin:updater|install"] = async () => null;
  answers["plugin:process|restart"] = async () => null;
  for (const level of ["log", "error", "debug"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the check 3 s after start", () => {
  it("pings, checks, downloads with progress and offers the update once it is complete", async () => {
    await start();
    await act(async () => vi.advanceTimersByTime(2_999));
    expect(sent).toEqual([]);
    await afterFirstCheck();
    expect(sent).toEqual(["send_telemetry_ping", "plugin:updater|check", "plugin:updater|download"]);
    expect(localStorage.getItem("vln_last_update_check")).toBe(String(Date.now()));
    expect(update.isChecking).toBe(false);
    expect(button()).toBe("Downloading 0%");
    expect(screen.getByText("!")).toBeTruthy();

    await progress({ rid: 1, event: "Started", data: { contentLength: 2000 } });
    await progress({ rid: 1, event: "Progress", data: { chunkLength: 999 } });
    await progress({ rid: 2, event: "Progress", data: { chunkLength: 1000 } }); // another handle's
    expect(button()).toBe("Downloading 50%");
    expect(localStorage.getItem("vln_pending_update")).toBeNull();

    await progress({ rid: 1, event: "Finished" });
    expect(button()).toBe("Update v0.7.0 ready");
    expect(update.showUpdateModal).toBe(true);
    expect(screen.getByRole("dialog").textContent).toContain("Faster imports");
    expect(JSON.parse(localStorage.getItem("vln_pending_update")!)).toEqual(JSON.parse(PENDING));
    expect(localStorage.getItem("vln_update_shown_version")).toBe("0.7.0");

    await act(async () => finishDownload!());
    fireEvent.click(screen.getByRole("button", { name: "Install & Restart" }));
    await act(async () => {});
    expect(sent.slice(3)).toEqual(["plugin:updater|install", "plugin:process|restart"]);
    expect(localStorage.getItem("vln_pending_update")).toBeNull();
    expect(localStorage.getItem("vln_update_shown_version")).toBeNull();
  });

  it("Escape closes the offer as Later does, and the update stays known", async () => {
    await start();
    await afterFirstCheck();
    await progress({ rid: 1, event: "Finished" });
    const dialog = screen.getByRole("dialog");
    expect(document.activeElement).toBe(dialog);
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(update.showUpdateModal).toBe(false);
    expect(button()).toBe("Update v0.7.0 ready");
  });

  it("an already shown version completes without opening the dialog", async () => {
    localStorage.setItem("vln_update_shown_version", "0.7.0");
    await start();
    await afterFirstCheck();
    await act(async () => finishDownload!());
    expect(button()).toBe("Update v0.7.0 ready");
    expect(update.showUpdateModal).toBe(false);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a check within the hour sends nothing; a forced one pings and checks at once", async () => {
    localStorage.setItem("vln_last_update_check", String(Date.now() - 30 * 60_000));
    await start();
    await afterFirstCheck();
    expect(sent).toEqual([]);
    expect(console.log).toHaveBeenCalledWith("Skipping update check - last check was 30 minutes ago");
    await act(() => update.checkForUpdates(true));
    expect(sent.slice(0, 2)).toEqual(["send_telemetry_ping", "plugin:updater|check"]);
  });

  it("a refused ping is only logged; the check goes on", async () => {
    answers.send_telemetry_ping = () => Promise.reject("Telemetry ping failed: refused");
    await start();
    await afterFirstCheck();
    expect(sent.slice(0, 2)).toEqual(["send_telemetry_ping", "plugin:updater|check"]);
    expect(console.debug).toHaveBeenCalledWith("Telemetry ping failed (non-fatal):", "Telemetry ping failed: refused");
    expect(update.error).toBeNull();
  });

  it("no update clears the pending record, the button and the mark", async () => {
    localStorage.setItem("vln_pending_update", PENDING);
    answers["plugin:updater|check"] = async () => null;
    await start();
    expect(button()).toBe("Update v0.7.0 ready");
    await afterFirstCheck();
    expect(localStorage.getItem("vln_pending_update")).toBeNull();
    expect(button()).toBeNull();
    expect(screen.queryByText("!")).toBeNull();
    expect(update.updateInfo).toBeNull();
  });

  it.each([
    ["unforced", false, null],
    ["forced", true, "Failed to check for updates. Please try again."],
  ])("a failed %s check records no check time, keeps its cause and sets error %s", async (_name, force, error) => {
    localStorage.setItem("vln_last_update_check", "0");
    answers["plugin:updater|check"] = () => Promise.reject("the update server answered 500");
    await start();
    await act(() => update.checkForUpdates(force));
    expect(localStorage.getItem("vln_last_update_check")).toBe("0");
    expect(console.error).toHaveBeenCalledWith("Update check failed:", "the update server answered 500");
    expect(update.error).toBe(error);
    expect(update.checkError).toBe("the update server answered 500");
    expect(update.isChecking).toBe(false);

    answers["plugin:updater|check"] = async () => null;
    await act(() => update.checkForUpdates(true));
    expect(update.checkError).toBeNull();
  });

  it("a check that finds nothing ends a running download's state", async () => {
    await start();
    await afterFirstCheck();
    expect(update.isDownloading).toBe(true);
    answers["plugin:updater|check"] = async () => null;
    await act(() => update.checkForUpdates(true));
    expect(update.isDownloading).toBe(false);
    expect(button()).toBeNull();
    // The dropped handle's late events change nothing.
    await progress({ rid: 1, event: "Finished" });
    expect(update.downloadComplete).toBe(false);
  });

  it.each([
    ["a list", "[1, 2]"],
    ["a number", "7"],
    ["an object without a version", JSON.stringify({ notes: "x" })],
    ["null", "null"],
  ])("a stored pending value that is %s is ignored and removed", async (_name, stored) => {
    localStorage.setItem("vln_pending_update", stored);
    localStorage.setItem("vln_last_update_check", String(Date.now()));
    await start();
    expect(button()).toBeNull();
    expect(update.updateInfo).toBeNull();
    expect(localStorage.getItem("vln_pending_update")).toBeNull();
  });

  it("a failed download keeps the update known but not downloaded", async () => {
    await start();
    await afterFirstCheck();
    await act(async () => failDownload!("the package's signature does not match"));
    expect(update.error).toBe("Failed to download update. Please try again later.");
    expect(button()).toBe("Update v0.7.0");
    expect(update.downloadComplete).toBe(false);
    expect(localStorage.getItem("vln_pending_update")).toBeNull();
    expect(update.downloadError).toBe("the package's signature does not match");
    fireEvent.click(screen.getByRole("button", { name: "Update v0.7.0" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("Failed to download update. Please try again later.");

    // "Retry" checks again, which downloads the update again.
    sent.length = 0;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await act(async () => {});
    expect(sent).toEqual(["send_telemetry_ping", "plugin:updater|check", "plugin:updater|download"]);
    expect(update.downloadError).toBeNull();
    expect(update.isDownloading).toBe(true);
    expect(screen.getByRole("button", { name: "Downloading..." })).toBeTruthy();
  });
});

describe("installing", () => {
  // An update downloaded in an earlier run is fetched again in this one and installed when that has finished.
  it("a pending record from an earlier run downloads again, then installs and restarts", async () => {
    localStorage.setItem("vln_pending_update", PENDING);
    localStorage.setItem("vln_last_update_check", String(Date.now()));
    await start();
    expect(button()).toBe("Update v0.7.0 ready");
    await act(() => update.installUpdate());
    expect(sent).toEqual(["send_telemetry_ping", "plugin:updater|check", "plugin:updater|download"]);
    expect(button()).toBe("Downloading 0%");
    await progress({ rid: 1, event: "Finished" });
    await act(async () => {});
    expect(sent.slice(3)).toEqual(["plugin:updater|install", "plugin:process|restart"]);
    expect(update.error).toBeNull();
  });

  it.each([
    ["no longer offered", async () => null, "This update is no longer offered by the update server."],
    ["the check fails", () => Promise.reject("offline"), "Failed to check for updates. Please try again."],
    ["another version offered", async () => ({ ...FOUND, version: "0.7.1" }),
      "Version 0.7.1 is offered now instead: install it once it has downloaded."],
  ])("a pending record whose update is %s says why it does not install", async (_name, check, error) => {
    localStorage.setItem("vln_pending_update", PENDING);
    localStorage.setItem("vln_last_update_check", String(Date.now()));
    answers["plugin:updater|check"] = check as () => Promise<unknown>;
    await start();
    await act(() => update.installUpdate());
    await progress({ rid: 1, event: "Finished" });
    expect(update.error).toBe(error);
    expect(sent).not.toContain("plugin:updater|install");
  });

  it.each([
    ["nothing known", null, false, "No update available to install"],
    ["a download still running", null, true, "Update is still downloading. Please wait."],
  ])("with %s answers its text and sends nothing", async (_name, stored, checked, error) => {
    if (stored) localStorage.setItem("vln_pending_update", stored);
    localStorage.setItem("vln_last_update_check", String(Date.now()));
    await start();
    if (checked) await act(() => update.checkForUpdates(true));
    const before = [...sent];
    await act(() => update.installUpdate());
    expect(update.error).toBe(error);
    expect(sent).toEqual(before);
    if (stored) expect(localStorage.getItem("vln_pending_update")).toBe(stored);
  });

  it("a failed install keeps the two records removed and says so", async () => {
    answers["plugin:updater|install"] = () => Promise.reject("Failed to install the update: read-only folder");
    await start();
    await afterFirstCheck();
    await act(async () => finishDownload!());
    await act(() => update.installUpdate());
    expect(update.error).toBe("Failed to install update. Please restart the app and try again.");
    expect(sent).not.toContain("plugin:process|restart");
    expect(localStorage.getItem("vln_pending_update")).toBeNull();
    expect(localStorage.getItem("vln_update_shown_version")).toBeNull();
  });
});

it("useUpdate outside the provider throws", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  expect(() => render(<Probe />)).toThrow("useUpdate must be used within an UpdateProvider");
});
