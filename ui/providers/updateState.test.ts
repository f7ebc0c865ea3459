import { beforeEach, describe, expect, it, vi } from "vitest";

import {
  LAST_CHECK_KEY, PENDING_UPDATE_KEY, SHOWN_VERSION_KEY, clearForInstall, progressCounter, readPendingUpdate,
  recentCheckMinutes, recordCheck, recordDownloaded, updateInfoOf,
} from "./updateState";

const NOW = 1_800_000_000_000;
const INFO = { version: "0.7.0", notes: "Faster imports", date: "2026-12-01T10:00:00Z" };

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("the hourly limit on unforced checks", () => {
  it.each([
    ["no record", null, null],
    ["30 minutes ago", String(NOW - 30 * 60_000), 30],
    ["just now", String(NOW), 0],
    ["59.6 minutes ago rounds to 60 but still skips", String(NOW - 3_576_000), 60],
    ["exactly an hour ago", String(NOW - 3_600_000), null],
    ["two hours ago", String(NOW - 7_200_000), null],
    ["a record that is no integer", "yesterday", null],
    ["a decimal fraction", "1799999999999.5", null],
    ["an empty record", "", null],
  ])("%s", (_name, stored, minutes) => {
    expect(recentCheckMinutes(stored, NOW)).toBe(minutes);
  });

  it("a recorded check blocks the next unforced one for an hour", () => {
    recordCheck(localStorage, NOW);
    expect(localStorage.getItem(LAST_CHECK_KEY)).toBe(String(NOW));
    expect(recentCheckMinutes(localStorage.getItem(LAST_CHECK_KEY), NOW + 59 * 60_000)).toBe(59);
    expect(recentCheckMinutes(localStorage.getItem(LAST_CHECK_KEY), NOW + 60 * 60_000)).toBeNull();
  });
});

describe("the stored update info", () => {
  it.each([
    ["notes and date given", { version: "0.7.0", body: "Fixes", date: "2026-12-01T10:00:00Z" },
      { version: "0.7.0", notes: "Fixes", date: "2026-12-01T10:00:00Z" }],
    ["empty notes, no date", { version: "0.7.0", body: "" },
      { version: "0.7.0", notes: "No release notes available.", date: "2026-12-15T08:30:00.000Z" }],
    ["no notes", { version: "1.0.0-rc.1", date: "2026-12-01" },
      { version: "1.0.0-rc.1", notes: "No release notes available.", date: "2026-12-01" }],
  ])("%s", (_name, handle, info) => {
    expect(updateInfoOf(handle, new Date("2026-12-15T08:30:00Z"))).toEqual(info);
  });

  it("a pending record survives a restart as written", () => {
    expect(recordDownloaded(localStorage, INFO)).toBe(true);
    expect(readPendingUpdate(localStorage)).toEqual(INFO);
  });

  it("nothing pending reads as none", () => {
    expect(readPendingUpdate(localStorage)).toBeNull();
  });

  it("a pending record that is no JSON is logged and removed", () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem(PENDING_UPDATE_KEY, "{version: 0.7.0");
    expect(readPendingUpdate(localStorage)).toBeNull();
    expect(localStorage.getItem(PENDING_UPDATE_KEY)).toBeNull();
    expect(logged).toHaveBeenCalledWith("Failed to parse stored update info:", expect.any(SyntaxError));
  });
});

describe("the dialog opens by itself once per version", () => {
  it("only the first completed download of a version opens it, across runs", () => {
    expect(recordDownloaded(localStorage, INFO)).toBe(true);
    expect(localStorage.getItem(SHOWN_VERSION_KEY)).toBe("0.7.0");
    expect(recordDownloaded(localStorage, INFO)).toBe(false);
    expect(recordDownloaded(localStorage, { ...INFO, version: "0.7.1" })).toBe(true);
    expect(recordDownloaded(localStorage, { ...INFO, version: "0.7.1" })).toBe(false);
  });

  it("an install attempt forgets the pending record and the shown version, so the dialog opens again", () => {
    recordDownloaded(localStorage, INFO);
    clearForInstall(localStorage);
    expect(localStorage.getItem(PENDING_UPDATE_KEY)).toBeNull();
    expect(localStorage.getItem(SHOWN_VERSION_KEY)).toBeNull();
    expect(recordDownloaded(localStorage, INFO)).toBe(true);
  });
});

describe("download progress", () => {
  it("counts chunks against the announced total, in whole per cent", () => {
    const c = progressCounter();
    expect(c.started(1000)).toBe(0);
    expect([333, 1, 166, 499, 1].map((n) => c.progress(n))).toEqual([33, 33, 50, 100, 100]);
  });

  it.each([
    ["no content length", undefined],
    ["a null content length", null],
    ["a zero content length", 0],
  ])("%s stays at 0 %% until the end", (_name, length) => {
    const c = progressCounter();
    c.started(length);
    expect(c.total).toBe(0);
    expect([4096, 4096, 4096].map((n) => c.progress(n))).toEqual([0, 0, 0]);
  });

  it("never reports more than 100 % when the server sends more than it announced", () => {
    const c = progressCounter();
    c.started(100);
    expect(c.progress(150)).toBe(100);
  });
});
