// Bench of the account, sync and cloud-backup screens against the real core and velnor-fake-api (prints
// `name: value` lines, asserts nothing), each beside the same commands called bare:
//   a reload of the settings page to the signed-in account card painted (auth_check_session);
//   a reload with 1,000 records waiting to be pushed to the sidebar's sync indicator green, on the Dashboard and
//     on the About page, and the part from the page's session check on (auth_check_session, get_sync_status,
//     sync_now);
//   "Backup Now" of 10,000 records to its message painted and the button free again (upload_backup,
//     get_backup_schedule);
//   a restore by merge of that backup into an emptied store to "Restore Complete!" painted (download_backup,
//     restore_backup).
//   node e2e/bench/account_bench.mjs [runs]
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { TOOLS, start } from "../harness.mjs";
import { clickAt, firstPaint, ipcTiming, median, paintedWhen, print, ratio, timed, watchFirstPaint } from "./marks.mjs";

const RUNS = Number(process.argv[2] ?? 5);
const PENDING = 1_000;
const BACKED_UP = 10_000;
const PASSWORD = "bench-password-1";

// velnor-fake-api on a free port: its address and a way to add users.
async function fakeApi() {
  const child = spawn(join(TOOLS, "velnor-fake-api"), [], { stdio: ["ignore", "pipe", "inherit"] });
  const base = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`velnor-fake-api exited (${code})`)));
  });
  let users = 0;
  return {
    base,
    async newUser() {
      const email = `bench${++users}@example.com`;
      const r = await fetch(`${base}/__control/users`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email, password: PASSWORD, email_verified: true }),
      });
      if (!r.ok) throw new Error(`fake api: ${r.status}`);
      return email;
    },
    stop: () => child.kill("SIGTERM"),
  };
}

async function must(s, command, args) {
  const r = await s.invoke(command, args);
  if (!r.ok) throw new Error(`${command}: ${JSON.stringify(r.value)}`);
  return r.value;
}

async function signIn(s, email) {
  await must(s, "auth_login", { email, password: PASSWORD });
}

// Card and start-up sync on a store of 1,000 records, signed in as a new user before each run, with every record
// made unsynced again (restored in place) so that the run's sync pushes all of them.
async function cardAndSync(api) {
  const s = await start({ apiBase: api.base, seed: PENDING });
  const { page } = s;
  try {
    const firstUser = await api.newUser();
    const document = (await must(s, "create_local_backup")).json_string;
    const allPending = async () => {
      const email = await api.newUser();
      await signIn(s, email);
      await must(s, "restore_backup", { backupJson: document, merge: false });
      const status = await must(s, "get_sync_status");
      if (status.pending_changes !== PENDING) throw new Error(`pending ${status.pending_changes}`);
      return email;
    };
    await page.addInitScript(watchFirstPaint, {
      card: { selector: '[data-card="account"] p', text: "@example.com" },
      synced: { selector: '[data-sync-state="synced"]' },
    });

    // Reload to the signed-in card (nothing waiting to be pushed after the first sync).
    await signIn(s, firstUser);
    const cardMs = [];
    const afterCheck = [];
    const bareCheck = [];
    for (let i = 0; i <= RUNS; i++) {
      await s.open("/settings");
      const ms = await firstPaint(s.page, "card");
      await firstPaint(s.page, "synced");
      if (i > 0) {
        // the first load fills the browser's cache
        cardMs.push(ms);
        afterCheck.push(ms - (await ipcTiming(page, "auth_check_session")).end);
      }
      bareCheck.push((await timed(() => must(s, "auth_check_session"))).ms);
    }
    print("account_card_ms_median", median(cardMs));
    print("account_card_ms_max", Math.max(...cardMs));
    print("account_card_after_check_answer_ms_median", median(afterCheck));
    print("bare_auth_check_session_ms_median", median(bareCheck));

    // A reload to the indicator green, beside the start-up step's commands called bare: on the Dashboard (whose
    // charts are drawn meanwhile) and on the About page (nothing else to draw); and the part from the page's
    // session check on.
    const green = { "/": [], "/about": [] };
    const chain = { "/": [], "/about": [] };
    const bareMs = [];
    for (let i = 0; i < RUNS; i++) {
      await allPending();
      const bare = await timed(async () => {
        await must(s, "auth_check_session");
        await must(s, "get_sync_status");
        return must(s, "sync_now");
      });
      if (bare.value.pending_changes !== 0) throw new Error(`bare sync left ${bare.value.pending_changes}`);
      bareMs.push(bare.ms);

      for (const path of ["/", "/about"]) {
        await allPending();
        await s.open(path);
        const at = await firstPaint(page, "synced");
        green[path].push(at);
        chain[path].push(at - (await ipcTiming(page, "auth_check_session")).start);
        const status = await must(s, "get_sync_status");
        if (status.pending_changes !== 0) throw new Error(`page sync left ${status.pending_changes}`);
      }
    }
    print("bare_startup_sync_1000_ms_median", median(bareMs));
    for (const [path, name] of [["/", "dashboard"], ["/about", "about"]]) {
      print(`startup_sync_1000_green_${name}_ms_median`, median(green[path]));
      print(`startup_sync_1000_session_check_to_green_${name}_ms_median`, median(chain[path]));
      print(`startup_sync_to_bare_ratio_${name}`, ratio(median(chain[path]), median(bareMs)));
    }
  } finally {
    await s.close();
  }
}

// "Backup Now" and a restore by merge on a store of 10,000 records.
async function backupAndRestore(api) {
  const s = await start({ apiBase: api.base, seed: BACKED_UP, viewport: { width: 1280, height: 2400 } });
  const { page } = s;
  try {
    await signIn(s, await api.newUser());
    // No start-up sync: it would push the 10,000 records at every load and pull them back into an emptied store.
    await must(s, "set_sync_enabled", { enabled: false });
    const backupButton = page.getByRole("button", { name: "Backup Now" });
    const openSettings = async () => {
      await s.open("/settings");
      await backupButton.waitFor({ timeout: 60_000 });
    };

    const backupMs = [];
    const bareBackup = [];
    const done = `Backup created successfully! ${BACKED_UP} records backed up.`;
    for (let i = 0; i < RUNS; i++) {
      const bare = await timed(async () => {
        const backup = await must(s, "upload_backup", { backupType: "manual" });
        await must(s, "get_backup_schedule");
        return backup;
      });
      if (bare.value.record_count !== BACKED_UP) throw new Error(`bare backup of ${bare.value.record_count}`);
      bareBackup.push(bare.ms);

      await openSettings();
      const at = await clickAt(page, () => backupButton.click());
      const painted = await paintedWhen(
        page,
        (done) =>
          document.body.textContent.includes(done) &&
          [...document.querySelectorAll("button")].some((b) => b.textContent === "Backup Now" && !b.disabled),
        done,
      );
      backupMs.push(painted - at);
    }
    print("bare_backup_10000_ms_median", median(bareBackup));
    print("backup_now_10000_ms_median", median(backupMs));
    print("backup_now_to_bare_ratio", ratio(median(backupMs), median(bareBackup)));

    const [latest] = await must(s, "list_backups");
    const restoreMs = [];
    const bareRestore = [];
    let shown = "";
    for (let i = 0; i < RUNS; i++) {
      await must(s, "clear_database");
      const bare = await timed(async () => {
        const backupJson = await must(s, "download_backup", { backupId: latest.id });
        return must(s, "restore_backup", { backupJson, merge: true });
      });
      if (bare.value.total_count !== BACKED_UP) throw new Error(`bare restore: ${JSON.stringify(bare.value)}`);
      bareRestore.push(bare.ms);

      await must(s, "clear_database");
      await openSettings();
      await page.locator(`[data-backup-id="${latest.id}"]`).getByRole("button", { name: "Restore" }).click();
      const merge = page.getByRole("button", { name: "Merge Data" });
      await merge.waitFor();
      const at = await clickAt(page, () => merge.click());
      restoreMs.push((await paintedWhen(page, () => document.querySelector("[data-restore-result]"))) - at);
      shown = (await page.locator("[data-restore-result]").textContent()).trim();
    }
    print("bare_restore_merge_10000_ms_median", median(bareRestore));
    print("restore_merge_10000_ms_median", median(restoreMs));
    print("restore_merge_to_bare_ratio", ratio(median(restoreMs), median(bareRestore)));
    print("restore_merge_result", shown);
  } finally {
    await s.close();
  }
}

const api = await fakeApi();
try {
  await cardAndSync(api);
  await backupAndRestore(api);
} finally {
  api.stop();
}
