// Bench of the settings page and the start-up scan against the real core (prints `name: value` lines, asserts
// nothing): a sidebar click to the settings page painted; "Scan Now" over 100 text-layer reports beside a bare
// scan_folder_now over 100 others; the Dashboard's figures after a reload with and without the start-up scan of
// 100 new reports.
//   node e2e/bench/settings_bench.mjs [runs]
import { dirname } from "node:path";

import { reportPdfs, start } from "../harness.mjs";
import { clickAt, firstPaint, median, paintedWhen, print, ratio, timed, watchFirstPaint } from "./marks.mjs";

const RUNS = Number(process.argv[2] ?? 5);
const REPORTS = 100;
const SEED = 2000;

// Alerts are recorded with their time and text instead of being shown.
function recordAlerts() {
  window.alert = (message) => {
    window.__alertAt = performance.now();
    window.__alertText = String(message);
  };
}

async function main() {
  const s = await start({ seed: SEED, viewport: { width: 1280, height: 2400 } });
  const { page } = s;
  const nav = (name) => page.getByRole("navigation").getByRole("link", { name, exact: true });
  let first = 1;
  const newReports = async (name) => {
    const paths = await reportPdfs(s.folder(name), REPORTS, { first });
    first += REPORTS;
    return dirname(paths[0]);
  };
  try {
    await page.addInitScript(recordAlerts);
    await page.addInitScript(watchFirstPaint, {
      figures: { selector: '[data-figure="Total Records"]' },
      toast: { selector: '[role="status"]', text: "Auto-Scan Complete" },
    });
    await s.openApp("/");

    // Sidebar click to the settings page painted (settings and watch status loaded, every card in place).
    const settingsPainted = () =>
      document.querySelector("main h2")?.textContent === "Settings" && document.querySelector('[data-card="account"]');
    const pageMs = [];
    for (let i = 0; i <= RUNS; i++) {
      await nav("Dashboard").click();
      await page.locator('[data-figure="Total Records"]').waitFor();
      const at = await clickAt(page, () => nav("Settings").click());
      const ms = (await paintedWhen(page, settingsPainted)) - at;
      if (i === 0) print("settings_page_first_visit_ms", ms); // also loads the page's code
      else pageMs.push(ms);
    }
    print("settings_page_ms_median", median(pageMs));
    print("settings_page_ms_max", Math.max(...pageMs));

    // "Scan Now" (click to its alert) beside the bare command over other reports of the same shape.
    const scanMs = [];
    const bareMs = [];
    let summary = "";
    for (let i = 0; i < RUNS; i++) {
      const path = await newReports("bare");
      const bare = await timed(() => s.invoke("scan_folder_now", { path, recursive: true }));
      if (!bare.value.ok || bare.value.value.length !== REPORTS) throw new Error(`bare scan: ${JSON.stringify(bare.value).slice(0, 300)}`);
      bareMs.push(bare.ms);

      await s.invoke("save_setting", { key: "autoScanPath", value: await newReports("page") });
      await nav("Dashboard").click();
      await nav("Settings").click();
      const button = page.getByRole("button", { name: "Scan Now" });
      await button.waitFor();
      await page.evaluate(() => (window.__alertAt = undefined));
      const at = await clickAt(page, () => button.click());
      scanMs.push((await paintedWhen(page, () => window.__alertAt !== undefined)) - at);
      summary = await page.evaluate(() => window.__alertText.replace(/\s+/g, " "));
    }
    print("bare_scan_folder_now_100_ms_median", median(bareMs));
    print("scan_now_100_ms_median", median(scanMs));
    print("scan_now_to_bare_ratio", ratio(median(scanMs), median(bareMs)));
    print("scan_now_summary", summary);

    // Reload to the Dashboard's figures painted, without and with the start-up scan of 100 new reports, in turns.
    const without = [];
    const withScan = [];
    const toast = [];
    // The folders are written first, so that both kinds of run follow the same steps.
    await s.invoke("save_setting", { key: "autoScanRecursive", value: "true" });
    const folders = [];
    for (let i = 0; i < RUNS; i++) folders.push(await newReports("startup"));
    for (let i = 0; i < RUNS; i++) {
      for (const scan of [false, true]) {
        await s.invoke("save_setting", { key: "autoScanPath", value: folders[i] });
        await s.invoke("save_setting", { key: "autoScanEnabled", value: String(scan) });
        await s.open("/");
        (scan ? withScan : without).push(await firstPaint(page, "figures"));
        if (scan) toast.push(await firstPaint(page, "toast"));
      }
    }
    print("dashboard_figures_ms_median", median(without));
    print("dashboard_figures_with_startup_scan_ms_median", median(withScan));
    print("dashboard_figures_delay_by_scan_ms", median(withScan) - median(without));
    print("startup_scan_100_toast_ms_median", median(toast));
  } finally {
    await s.close();
  }
}

await main();
