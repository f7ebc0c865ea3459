// Files the start-up scan or the folder watch could not import are named, with the core's reason, in their toast
// (which then stays until it is closed), against the real core and its real folder watch.
// time limit: 120 s
import assert from "node:assert/strict";
import { copyFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { reportPdfs, start } from "../harness.mjs";

const toast = (s) => s.page.locator('[data-toast="auto-scan"]');

// Two reports and a damaged file in a new folder, and the core's reason for the damaged one (a scan of it alone).
async function reports(s) {
  const folder = s.folder("reports");
  const paths = await reportPdfs(folder, 2, { damaged: true });
  const damaged = paths.find((p) => p.endsWith("damaged.pdf"));
  const probe = s.folder("probe");
  copyFileSync(damaged, join(probe, "damaged.pdf"));
  const [alone] = (await s.invoke("scan_folder_now", { path: probe, recursive: false })).value;
  assert.equal(alone.success, false);
  return { folder, damaged, reason: alone.message };
}

test("the start-up scan's toast names the file it could not import", async () => {
  const s = await start();
  try {
    const { folder, reason } = await reports(s);
    for (const [key, value] of [["autoScanEnabled", "true"], ["autoScanPath", folder], ["autoScanRecursive", "false"]])
      assert.equal((await s.invoke("save_setting", { key, value })).ok, true);
    await s.openApp("/");
    await toast(s).getByText("Auto-Scan Complete", { exact: true }).waitFor();
    await toast(s).getByText("Imported 2 new records", { exact: true }).waitFor();
    await toast(s).getByText("1 file could not be imported:", { exact: true }).waitFor();
    await toast(s).getByText(`damaged.pdf: ${reason}`, { exact: true }).waitFor();
    assert.equal(await toast(s).getAttribute("role"), "alert");
    await toast(s).getByRole("button", { name: "Close", exact: true }).click();
    await toast(s).waitFor({ state: "detached" });
    assert.deepEqual(s.console.errors(), []);
  } finally {
    await s.close();
  }
});

test("the folder watch's toast names a file it could not import", async () => {
  const s = await start();
  try {
    const { damaged, reason } = await reports(s);
    const watched = s.folder("watched");
    assert.equal((await s.invoke("start_folder_watch", { path: watched, recursive: false })).ok, true);
    // The page hears the watch's results once its event stream is open (the first listener opens it).
    const stream = s.page.waitForResponse((r) => new URL(r.url()).pathname === "/__events");
    await s.openApp("/");
    await stream;

    copyFileSync(damaged, join(watched, "broken.pdf"));
    await toast(s).getByText("Folder Watch", { exact: true }).waitFor({ timeout: 30_000 });
    await toast(s).getByText("1 file could not be imported:", { exact: true }).waitFor();
    await toast(s).getByText(`broken.pdf: ${reason}`, { exact: true }).waitFor();
    assert.equal(await toast(s).getByText(/^Imported/).count(), 0);
    assert.deepEqual(s.console.errors(), []);
  } finally {
    await s.close();
  }
});
