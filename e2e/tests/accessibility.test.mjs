// Accessibility of every page in both palettes against the real core and the fake account service: axe
// (WCAG 2.2 A and AA rules, contrast included) reports no serious or critical violation on each page with
// records, with each error banner shown and with each dialog open. With VELNOR_A11Y_SHOTS=<folder> every
// checked state is also saved as a screenshot at 1400 x 900 and at 800 x 600, for looking at.
// time limit: 900 s
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { AxeBuilder } from "@axe-core/playwright";

import { startFakeApi } from "../fake_api.mjs";
import { reportPdfs, startFor } from "../harness.mjs";
import { solidPng } from "../pdf_editor_kit.mjs";

const EMAIL = "ann@example.com";
const PASSWORD = "correct-horse-9";
const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"];
const SHOTS = process.env.VELNOR_A11Y_SHOTS;
const SIZES = [
  [1400, 900],
  [800, 600],
];

// The current test's service, session and report PDFs, set up by setUp for each palette afresh.
let api;
let s;
let pdfs;

async function setUp(t) {
  api = await startFakeApi();
  t.after(() => api.close());
  await api.addUser(EMAIL, PASSWORD);
  s = await startFor(t, { apiBase: api.base, seed: 40 });
  pdfs = await reportPdfs(s.folder("pdfs"), 2, { damaged: true });
  await s.page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
  if (SHOTS) mkdirSync(SHOTS, { recursive: true });
}

const button = (name, within = s.page) => within.getByRole("button", { name, exact: true });

// axe's serious and critical findings, one line each, naming the rule, the element and what it found.
async function findings(state) {
  const { violations } = await new AxeBuilder({ page: s.page }).withTags(TAGS).analyze();
  return violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .flatMap((v) =>
      v.nodes.map((n) => `${state}: ${v.id} (${v.impact}) at ${n.target.join(" ")}: ${(n.any[0] ?? n.all[0] ?? n.none[0])?.message ?? v.help}`),
    );
}

let theme = "dark";
const problems = [];

// Waits until the page is still: every call it sent answered, then two frames drawn and every transition and
// animation with an end ended (endless ones, a spinner's, are not waited for), again while the page has sent
// more calls meanwhile.
async function settled() {
  for (;;) {
    await Promise.all(s.ipc.calls.filter((c) => c.answeredSeq === null).map((c) => c.answered));
    await s.page.evaluate(async () => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      for (;;) {
        await frame();
        await frame();
        const running = document
          .getAnimations()
          .filter((a) => a.playState === "running" && a.effect?.getComputedTiming().endTime !== Infinity);
        if (running.length === 0) return;
        await Promise.allSettled(running.map((a) => a.finished));
      }
    });
    if (s.ipc.calls.every((c) => c.answeredSeq !== null)) return;
  }
}

// Checks the state on screen; with SHOTS set, saves it at both sizes (the main area scrolled to the top).
async function check(state) {
  // Transitions end first: axe reads the colours as drawn.
  await settled();
  problems.push(...(await findings(`${theme} ${state}`)));
  if (!SHOTS) return;
  for (const [width, height] of SIZES) {
    await s.page.setViewportSize({ width, height });
    await s.page.waitForFunction(([w, h]) => innerWidth === w && innerHeight === h, [width, height]);
    await settled();
    await s.page.screenshot({ path: join(SHOTS, `${theme}-${state.replaceAll(/[^a-z0-9]+/gi, "-")}-${width}x${height}.png`) });
  }
  await s.page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
}

async function openApp(path) {
  await s.openApp(path);
  await s.page.locator("main").waitFor();
}

async function signIn() {
  await openApp("/settings");
  const card = s.page.locator('[data-card="account"]');
  await card.getByLabel("Email", { exact: true }).fill(EMAIL);
  await card.getByLabel("Password", { exact: true }).fill(PASSWORD);
  s.ipc.clear();
  await card.locator("form button[type=submit]").click();
  await card.getByText("Manage your account").waitFor();
  // The sign-in's sync step and backup check end first.
  await (await s.ipc.waitFor("check_backup_status", undefined, 30_000)).answered;
}

async function signOut() {
  await openApp("/settings");
  await button("Sign Out").click();
  await s.page.locator('[data-card="account"]').getByLabel("Email", { exact: true }).waitFor();
}

async function tour() {
  const { page } = s;
  problems.length = 0;

  await openApp("/");
  await page.getByText("Total Records").waitFor();
  await check("dashboard");

  // Import: a processed queue (an imported, a duplicate and a failed file), then the CSV side's failure box.
  await openApp("/import");
  s.dialogs.answer(pdfs.join("\n"));
  await button("Browse Files").click();
  await button("Process All Files").click();
  await page.getByText(/Processing complete!/).waitFor({ timeout: 60_000 });
  await check("import queue");
  await button("PortaCount Import").click();
  s.dialogs.answer(join(s.folder("gone"), "missing.csv"));
  await button("Select CSV File...").click();
  await page.getByTestId("csv-failure").waitFor();
  await check("import csv failure");

  await openApp("/database");
  await page.getByTestId("record-row").first().waitFor();
  await page.getByTestId("record-row").nth(1).click();
  await page.getByTestId("record-detail").waitFor();
  await check("database detail");
  for (const i of [2, 3]) await page.getByTestId("record-row").nth(i).getByRole("checkbox").locator("xpath=..").click();
  await page.locator('[data-testid="side-panel"][data-view="selection"]').waitFor();
  await check("database selection");

  // The editor with a document, a selected text box and a stamp in the library; then the crop dialog.
  await openApp("/pdf-editor");
  s.dialogs.answer(pdfs.find((p) => p.endsWith("report-10001.pdf")) ?? pdfs[0]);
  await button("Open PDF").click();
  await page.getByAltText("Page 1", { exact: true }).waitFor();
  await button("Add Text Box").click();
  await page.getByTestId("stamp-file").setInputFiles({ name: "red.png", mimeType: "image/png", buffer: solidPng(60, 40, [200, 0, 0]) });
  await page.getByRole("dialog").getByText("Crop Image").waitFor();
  await check("pdf editor crop dialog");
  await button("Use Full Image").click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await page.locator("[data-overlay-id]").first().click();
  await check("pdf editor");

  await openApp("/analytics");
  await page.getByText("Tests Over Time").waitFor();
  await check("analytics");
  await page.route("**/__ipc/get_analytics", (route) =>
    route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify("the store is busy") }),
  );
  await button("7d").click();
  await page.getByText("Failed to load analytics data").waitFor();
  await page.unroute("**/__ipc/get_analytics");
  await check("analytics error");

  // Settings signed out: a failed sign-in, then the password-reset dialog.
  await openApp("/settings");
  const account = page.locator('[data-card="account"]');
  await account.getByLabel("Email", { exact: true }).fill(EMAIL);
  await account.getByLabel("Password", { exact: true }).fill("wrong-password");
  await account.locator("form button[type=submit]").click();
  await account.locator('[data-banner="error"]').waitFor();
  await check("settings sign-in error");
  await button("Forgot password?").click();
  await page.locator('[data-dialog="password-reset"]').waitFor();
  await check("settings reset dialog");
  await page.keyboard.press("Escape");
  await page.locator('[data-dialog="password-reset"]').waitFor({ state: "detached" });

  // Signed in: the sync and backup cards with two backups, a failed sync and a failed delete; the restore dialog.
  await signIn();
  await s.invoke("upload_backup", { backupType: "manual" });
  await s.invoke("upload_backup", { backupType: "scheduled" });
  await openApp("/settings");
  await page.locator("[data-backup-id]").nth(1).waitFor();
  await check("settings signed in");
  await api.script({ method: "GET", path: "/api/sync/pull", status: 500, body: JSON.stringify({ error: "Sync store offline" }) });
  await button("Sync Now").click();
  await page.locator('[data-card="sync"] [data-banner="error"]').waitFor();
  await api.script({ method: "GET", path: "/api/backup/list", status: 500, body: JSON.stringify({ error: "Backup store offline" }) });
  await button("Reload backups").click();
  await page.locator('[data-card="backup"] [data-banner="error"]').waitFor();
  await check("settings sync and backup errors");
  await page.locator("[data-backup-id]").first().getByRole("button", { name: "Restore" }).click();
  await page.locator('[data-dialog="restore"]').waitFor();
  await check("settings restore dialog merge");
  await page.getByRole("button", { name: /Replace all data/ }).click();
  await check("settings restore dialog replace");
  await page.keyboard.press("Escape");
  await page.locator('[data-dialog="restore"]').waitFor({ state: "detached" });
  await signOut();

  await openApp("/about");
  await page.getByText("Face Fit Test Record Management").waitFor();
  await check("about");

  if (SHOTS) writeFileSync(join(SHOTS, `${theme}-findings.txt`), problems.join("\n") + "\n");
  assert.deepEqual(problems, []);
}

for (const palette of ["dark", "light"]) {
  test(`every page in the ${palette} palette: no serious or critical finding, with records, error banners and dialogs`, async (t) => {
    await setUp(t);
    theme = palette;
    assert.equal((await s.invoke("save_setting", { key: "theme", value: palette })).ok, true);
    await tour();
  });
}
