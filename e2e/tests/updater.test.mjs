// Signed updates end to end: a temporary copy of the core against an update server on 127.0.0.1 that offers
// release 0.7.0 (the core with its version texts rewritten), signed with a key made here and bound to its
// version and target by the trusted comment release.sh writes. 3 s after start the usage ping and then the
// check; the download shows its progress in the sidebar and the settings card; the dialog opens once per
// version; a reload within the hour checks nothing, a forced check does; "Install & Restart" replaces the copy
// and the restarted core prints its new address and reports 0.7.0. A tampered package never shows as ready,
// offers a retry and leaves the copy as it was; a pending record from an earlier run downloads again when
// installed, or says the update is gone; a failed check says so; a check that finds nothing removes the
// pending record and the button.
// time limit: 300 s
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

import { VELNOR, start } from "../harness.mjs";

const run = promisify(execFile);
const ADDRESS = /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/;
const CHECK_PATH = "/api/update/linux/x86_64/0.6.6";
const PING_PATH = "/api/telemetry/ping";
const NOTES = "Faster imports.\nSigned updates.";
const PUB_DATE = "2026-12-01T10:00:00Z";
// Screenshots of every state in both palettes go here when set (for looking at, not compared).
const SHOTS = process.env.VELNOR_UPDATER_SHOTS;

let root;
let server;
let pkg; // { valid, tampered: Buffer, executable: sha256 of the packaged executable, signature, pubkey }

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const fileHash = (path) => sha256(readFileSync(path));

// The update server and the account service's ping, one loopback server. Each package download can be held
// after its headers and after its first half until the test releases it.
function updateServer() {
  const state = { mode: "update", seen: [], holds: [] };
  const http = createServer(async (req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    state.seen.push(path);
    req.resume();
    if (path === PING_PATH) {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end("{}");
    }
    if (path === CHECK_PATH) {
      if (state.mode === "none") {
        res.writeHead(204);
        return res.end();
      }
      if (state.mode === "broken") {
        res.writeHead(500, { "Content-Type": "text/plain" });
        return res.end("the update server is down");
      }
      const file = state.mode === "tampered" ? "/tampered.tar.gz" : "/velnor.tar.gz";
      const body = JSON.stringify({
        version: "0.7.0", notes: NOTES, pub_date: PUB_DATE, url: state.base + file, signature: pkg.signature,
        size: pkg.valid.length,
      });
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      return res.end(body);
    }
    const data = path === "/velnor.tar.gz" ? pkg.valid : path === "/tampered.tar.gz" ? pkg.tampered : null;
    if (!data) {
      res.writeHead(404);
      return res.end();
    }
    const [atStart, atHalf] = state.holds.shift() ?? [];
    res.writeHead(200, { "Content-Type": "application/gzip", "Content-Length": data.length });
    res.flushHeaders();
    await atStart?.promise;
    res.write(data.subarray(0, data.length >> 1));
    await atHalf?.promise;
    res.end(data.subarray(data.length >> 1));
  });
  const gate = () => {
    let release;
    const promise = new Promise((resolve) => (release = resolve));
    return { promise, release };
  };
  return {
    state,
    /** Holds the next package download; answers the two gates (after the headers, after the first half). */
    hold() {
      const gates = [gate(), gate()];
      state.holds.push(gates);
      return gates;
    },
    async listen() {
      await new Promise((resolve) => http.listen(0, "127.0.0.1", resolve));
      state.base = `http://127.0.0.1:${http.address().port}`;
      return state.base;
    },
    close: () => new Promise((resolve) => { http.closeAllConnections(); http.close(resolve); }),
  };
}

// The release's trusted comment as scripts/release.sh writes it: tab-separated fields binding the package to
// its version and target.
const releaseComment = (file, version) =>
  [`timestamp:${Math.floor(Date.now() / 1000)}`, `file:${file}`, `version:${version}`, "target:linux-x86_64"].join("\t");

async function makePackage(dir) {
  await run("minisign", ["-G", "-W", "-p", join(dir, "key.pub"), "-s", join(dir, "key.sec")]);
  // Release 0.7.0: the core, stripped to keep the package small, with every "0.6.6" of its version texts
  // rewritten, so that its `--version` reports the offered version as the updater requires.
  const stage = join(dir, "stage");
  mkdirSync(stage);
  await run("strip", ["-o", join(stage, "velnor"), VELNOR]);
  const core = readFileSync(join(stage, "velnor"));
  const [from, to] = [Buffer.from("0.6.6"), Buffer.from("0.7.0")];
  let rewritten = 0;
  for (let at = core.indexOf(from); at >= 0; at = core.indexOf(from, at + from.length)) {
    to.copy(core, at);
    rewritten += 1;
  }
  assert.ok(rewritten > 0, "the core holds its version text");
  writeFileSync(join(stage, "velnor"), core);
  chmodSync(join(stage, "velnor"), 0o755);
  const { stdout } = await run(join(stage, "velnor"), ["--version"]);
  assert.equal(stdout, "velnor 0.7.0\n");
  const name = "velnor-0.7.0-linux-x86_64.tar.gz";
  const file = join(dir, name);
  await run("tar", ["-C", stage, "--format=ustar", "--owner=0", "--group=0", "--numeric-owner", "-I", "gzip -1", "-cf", file, "velnor"]);
  await run("minisign", ["-S", "-s", join(dir, "key.sec"), "-m", file, "-x", file + ".minisig", "-t", releaseComment(name, "0.7.0")]);
  const valid = readFileSync(file);
  const tampered = Buffer.from(valid);
  tampered[tampered.length >> 1] ^= 0x01;
  return {
    valid, tampered,
    executable: fileHash(join(stage, "velnor")),
    signature: readFileSync(file + ".minisig").toString("base64"),
    pubkey: readFileSync(join(dir, "key.pub")).toString("base64"),
  };
}

// A copy of the core in a folder of its own, which an install may replace.
function coreCopy(name) {
  const dir = join(root, name);
  mkdirSync(dir);
  const copy = join(dir, "velnor");
  copyFileSync(VELNOR, copy);
  chmodSync(copy, 0o755);
  return copy;
}

async function startCopy(copy) {
  return start({
    executable: copy,
    env: {
      VELNOR_UPDATE_ENDPOINT: `${server.state.base}/api/update/{{target}}/{{arch}}/{{current_version}}`,
      VELNOR_UPDATE_PUBKEY: pkg.pubkey,
      VELNOR_API_BASE_URL: server.state.base,
    },
  });
}

before(async () => {
  root = mkdtempSync(join(tmpdir(), "velnor-e2e-updater-"));
  pkg = await makePackage(root);
  server = updateServer();
  await server.listen();
  if (SHOTS) mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  await server?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

const sidebarButton = (s, text) => s.page.locator("aside button", { hasText: text });
const sidebarTexts = (s) => s.page.locator("aside button").allTextContents();
const mark = (s) => s.page.locator("aside").getByText("!", { exact: true });
// The "Updates" card: the innermost block holding both its description and its check button.
const card = (s) => s.page.locator("div", {
  has: s.page.getByText("Check for and install application updates", { exact: true }),
  hasText: "Check for Updates",
}).last();
const stored = (s) => s.page.evaluate(() => ({
  lastCheck: localStorage.getItem("vln_last_update_check"),
  pending: localStorage.getItem("vln_pending_update"),
  shown: localStorage.getItem("vln_update_shown_version"),
}));
const checkSeen = () => server.state.seen.filter((p) => p === PING_PATH || p === CHECK_PATH);

async function shot(s, name) {
  if (!SHOTS) return;
  const theme = await s.page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  for (const t of ["dark", "light"]) {
    await s.page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), t);
    await s.page.waitForTimeout(400); // the colours' transition
    await s.page.screenshot({ path: join(SHOTS, `${name}-${t}.png`) });
  }
  await s.page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
}

// Stores the pending record an earlier run would have left for 0.7.0 and reloads the page; the reload's
// check is skipped within the hour.
async function reloadWithPendingRecord(s) {
  await s.page.evaluate((info) => localStorage.setItem("vln_pending_update", info),
    JSON.stringify({ version: "0.7.0", notes: NOTES, date: PUB_DATE }));
  s.ipc.clear();
  s.console.clear();
  await s.page.reload();
  await s.console.waitFor("Skipping update check", 20_000);
}

test("a found update: ping then check at 3 s, progress, offered once, forced check, install and restart", async () => {
  server.state.mode = "update";
  server.state.seen.length = 0;
  const [afterHeaders, afterHalf] = server.hold();
  const copy = coreCopy("installed");
  const before = fileHash(copy);
  const s = await startCopy(copy);
  try {
    const opened = Date.now();
    await s.openApp("/");
    const ping = await s.ipc.waitFor("send_telemetry_ping", () => true, 20_000);
    assert.ok(Date.now() - opened >= 3_000, "the ping waits for the 3 s timer");
    assert.deepEqual(ping.args, {});
    const check = await s.ipc.waitFor("plugin:updater|check");
    assert.deepEqual(check.args, {});
    assert.ok(ping.seq < check.seq);
    await s.ipc.waitFor("plugin:updater|download");
    assert.deepEqual(s.ipc.names().filter((n) => n === "send_telemetry_ping" || n.startsWith("plugin:updater")),
      ["send_telemetry_ping", "plugin:updater|check", "plugin:updater|download"]);
    assert.deepEqual(checkSeen(), [PING_PATH, CHECK_PATH]);

    // Held after the headers: 0 %; after the first half: a percentage on the way.
    await sidebarButton(s, /^Downloading 0%$/).waitFor();
    await mark(s).waitFor();
    await shot(s, "sidebar-downloading-0");
    afterHeaders.release();
    await sidebarButton(s, /^Downloading [1-9]\d?%$/).waitFor();
    await s.page.getByRole("navigation").getByRole("link", { name: "Settings" }).click();
    await card(s).getByText(/^Downloading\.\.\. [1-9]\d?%$/).waitFor();
    assert.equal(await card(s).getByText("Update available: v0.7.0", { exact: true }).count(), 1);
    await shot(s, "card-downloading");
    await sidebarButton(s, /^Downloading/).click();
    await s.page.getByRole("dialog").getByText("Downloading...", { exact: true }).first().waitFor();
    await shot(s, "dialog-downloading");
    await s.page.getByRole("dialog").getByRole("button", { name: "Later" }).click();
    assert.equal((await stored(s)).pending, null, "nothing is pending before the download completes");
    afterHalf.release();

    // Complete: ready, the dialog opens by itself, the records are written.
    await sidebarButton(s, /^Update v0\.7\.0 ready$/).waitFor({ timeout: 30_000 });
    const dialog = s.page.getByRole("dialog");
    await dialog.waitFor();
    const text = await dialog.innerText();
    for (const part of ["Update Available", "Version 0.7.0", "What's New", "Faster imports.\nSigned updates."]) {
      assert.ok(text.includes(part), `the dialog shows ${JSON.stringify(part)}: ${text}`);
    }
    assert.equal(await dialog.getByRole("button", { name: "Install & Restart" }).isEnabled(), true);
    await shot(s, "dialog-ready");
    const records = await stored(s);
    assert.deepEqual(JSON.parse(records.pending), { version: "0.7.0", notes: NOTES, date: PUB_DATE });
    assert.equal(records.shown, "0.7.0");
    assert.match(records.lastCheck, /^\d+$/);
    await dialog.getByRole("button", { name: "Later" }).click();
    assert.equal(await dialog.count(), 0);
    await card(s).getByText("Ready to install", { exact: true }).waitFor();
    await shot(s, "card-ready");

    // A reload within the hour: no ping, no check, no dialog; the pending record shows the update as ready.
    s.ipc.clear();
    s.console.clear();
    await s.page.reload();
    await s.console.waitFor(/^Skipping update check - last check was \d minutes ago$/, 20_000);
    assert.deepEqual(s.ipc.find("send_telemetry_ping").concat(s.ipc.find("plugin:updater|check")), []);
    await sidebarButton(s, /^Update v0\.7\.0 ready$/).waitFor();
    assert.equal(await s.page.getByRole("dialog").count(), 0);
    assert.deepEqual(checkSeen(), [PING_PATH, CHECK_PATH]);

    // The forced check pings and checks at once and downloads again; the dialog stays closed for this version.
    await card(s).getByRole("button", { name: "Check for Updates" }).click();
    const forced = await s.ipc.waitFor("plugin:updater|check");
    assert.ok(s.ipc.find("send_telemetry_ping")[0].seq < forced.seq);
    const download = await (await s.ipc.waitFor("plugin:updater|download")).answered;
    assert.equal(download.ok, true);
    await s.console.waitFor("Download finished");
    await card(s).getByText("Ready to install", { exact: true }).waitFor();
    assert.equal(await s.page.getByRole("dialog").count(), 0);
    assert.deepEqual(checkSeen(), [PING_PATH, CHECK_PATH, PING_PATH, CHECK_PATH]);
    assert.deepEqual(s.console.errors(), []);
    assert.equal(fileHash(copy), before);

    // Install & Restart: the copy becomes the packaged executable and the restarted core prints a new address.
    await card(s).getByRole("button", { name: "Install & Restart" }).click();
    const install = await (await s.ipc.waitFor("plugin:updater|install")).answered;
    assert.equal(install.ok, true, `install answered ${install.value}`);
    await s.ipc.waitFor("plugin:process|restart");
    const restarted = await s.output.waitFor((line) => ADDRESS.test(line) && line !== s.address, 30_000);
    assert.equal(fileHash(copy), pkg.executable);
    assert.equal(statSync(copy).mode & 0o777, 0o755);
    const page = await fetch(new URL("/", restarted));
    assert.equal(page.status, 200);
    assert.match(await page.text(), /id="root"/);
    const version = await fetch(new URL("/__ipc/plugin%3Aapp%7Cversion", restarted), {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Velnor-Token": new URL(restarted).searchParams.get("token") },
      body: "{}",
    });
    assert.equal(await version.json(), "0.7.0", "the restarted core is the new release");
  } finally {
    await s.close();
  }
});

test("a tampered package never shows as ready but offers a retry; a restored record downloads again to install; failed checks say so", async () => {
  server.state.mode = "tampered";
  server.state.seen.length = 0;
  const copy = coreCopy("tampered");
  const before = fileHash(copy);
  const s = await startCopy(copy);
  try {
    // Every text the sidebar's update button ever shows.
    await s.context.addInitScript(() => {
      window.__updateTexts = [];
      new MutationObserver(() => {
        for (const b of document.querySelectorAll("aside button")) {
          if (!window.__updateTexts.includes(b.textContent)) window.__updateTexts.push(b.textContent);
        }
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await s.openApp("/settings");
    const check = await (await s.ipc.waitFor("plugin:updater|check", () => true, 20_000)).answered;
    const rid = check.value.rid;
    const download = await (await s.ipc.waitFor("plugin:updater|download")).answered;
    assert.equal(download.ok, false);
    await s.console.waitFor("Download failed:");
    await sidebarButton(s, /^Update v0\.7\.0$/).waitFor();
    const texts = await s.page.evaluate(() => window.__updateTexts);
    assert.ok(!texts.some((t) => /ready/.test(t)), `never ready: ${JSON.stringify(texts)}`);
    assert.equal((await stored(s)).pending, null);
    assert.equal(await card(s).getByText("Ready to install").count(), 0);
    assert.equal(await card(s).getByRole("button", { name: "Install & Restart" }).count(), 0);
    // The card says the download failed, with the core's reason, and offers a retry.
    await card(s).getByText(/^Download failed: .+/).waitFor();
    await card(s).getByRole("button", { name: "Retry", exact: true }).waitFor();
    await shot(s, "card-download-failed");

    await sidebarButton(s, /^Update v0\.7\.0$/).click();
    const dialog = s.page.getByRole("dialog");
    await dialog.getByText("Failed to download update. Please try again later.", { exact: true }).waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Downloading..." }).count(), 0);
    await shot(s, "dialog-download-failed");
    // "Retry" checks and downloads again (and fails again on the same tampered package).
    s.ipc.clear();
    s.console.clear();
    await dialog.getByRole("button", { name: "Retry", exact: true }).click();
    await s.ipc.waitFor("plugin:updater|check");
    assert.equal((await (await s.ipc.waitFor("plugin:updater|download")).answered).ok, false);
    await s.console.waitFor("Download failed:");
    await dialog.getByRole("button", { name: "Retry", exact: true }).waitFor();
    await dialog.getByRole("button", { name: "Close" }).click();

    // Nor does the core install it when asked directly: the retry's check released its handle.
    const refused = await s.invoke("plugin:updater|install", { rid });
    assert.equal(refused.ok, false);
    assert.equal(refused.value, `the update handle ${rid} is not known`);
    assert.equal(fileHash(copy), before);

    // A stored pending value that is no update is ignored and removed.
    await s.page.evaluate(() => localStorage.setItem("vln_pending_update", "[1, 2]"));
    s.console.clear();
    await s.page.reload();
    await s.console.waitFor("Skipping update check", 20_000);
    assert.deepEqual(await sidebarTexts(s), []);
    assert.equal((await stored(s)).pending, null);

    // A pending record from an earlier run shows as ready; installing it asks the server again, which no longer
    // offers it: the card says so, and the record, the button and the mark go.
    server.state.mode = "none";
    await reloadWithPendingRecord(s);
    await sidebarButton(s, /^Update v0\.7\.0 ready$/).waitFor();
    await mark(s).waitFor();
    await shot(s, "sidebar-ready");
    await card(s).getByRole("button", { name: "Install & Restart" }).click();
    await card(s).getByText("This update is no longer offered by the update server.", { exact: true }).waitFor();
    assert.deepEqual(s.ipc.find("plugin:updater|install"), []);
    await card(s).getByText("You're up to date", { exact: true }).waitFor();
    assert.deepEqual(await sidebarTexts(s), []);
    assert.equal(await mark(s).count(), 0);
    assert.equal((await stored(s)).pending, null);

    // A failed check says so on the card, never "You're up to date".
    server.state.mode = "broken";
    await card(s).getByRole("button", { name: "Check for Updates" }).click();
    await card(s).getByText("Update check failed", { exact: true }).waitFor();
    await card(s).getByText("Failed to check for updates. Please try again.", { exact: true }).waitFor();
    assert.equal(await card(s).getByText("You're up to date").count(), 0);
    await shot(s, "card-check-failed");

    // A forced check that finds nothing: up to date again. (The card leaves its failure text as soon as a check
    // starts, so the check's own answer is awaited before the server's requests are counted.)
    server.state.mode = "none";
    s.ipc.clear();
    await card(s).getByRole("button", { name: "Check for Updates" }).click();
    assert.equal((await (await s.ipc.waitFor("plugin:updater|check")).answered).ok, true);
    await card(s).getByText("You're up to date", { exact: true }).waitFor();
    assert.deepEqual(checkSeen(), Array(5).fill([PING_PATH, CHECK_PATH]).flat());
    assert.equal(fileHash(copy), before);

    // A pending record whose update is still offered: "Install & Restart" downloads it again in this run,
    // installs it and restarts.
    server.state.mode = "update";
    await reloadWithPendingRecord(s);
    await card(s).getByRole("button", { name: "Install & Restart" }).click();
    assert.equal((await (await s.ipc.waitFor("plugin:updater|download", () => true, 30_000)).answered).ok, true);
    const install = await (await s.ipc.waitFor("plugin:updater|install", () => true, 30_000)).answered;
    assert.equal(install.ok, true, `install answered ${install.value}`);
    await s.ipc.waitFor("plugin:process|restart");
    await s.output.waitFor((line) => ADDRESS.test(line) && line !== s.address, 30_000);
    assert.equal(fileHash(copy), pkg.executable);
  } finally {
    await s.close();
  }
});
