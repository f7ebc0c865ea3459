// Bench of the Database page's selection list with every record ticked, against the real core on a seeded store:
// the time from a jump (the list scrolled to a far place) to that place's rows painted, for a few jumps.
// Prints `name: value` lines; asserts nothing.
//   node e2e/bench/database_selection_bench.mjs [records]
import { start } from "../harness.mjs";

const RECORDS = Number(process.argv[2] ?? 100_000);
const JUMPS = [0.5, 0.1, 0.9, 0.3, 0.7];

function print(name, value) {
  console.log(`${name}: ${typeof value === "number" ? Math.round(value * 10) / 10 : value}`);
}

async function main() {
  const s = await start({ seed: RECORDS, viewport: { width: 1400, height: 900 } });
  const { page } = s;
  try {
    await s.open("/database");
    await page.getByTestId("record-row").first().waitFor({ timeout: 120_000 });
    await page.getByLabel("Select all", { exact: true }).locator("xpath=..").click();
    await page.getByText(`${RECORDS} Records Selected`).waitFor({ timeout: 120_000 });
    const list = page.getByTestId("selected-records");
    await list.locator("li:not([aria-busy])").first().waitFor({ timeout: 120_000 });
    const times = [];
    for (const at of JUMPS) {
      const ms = await list.evaluate(
        (el, at) =>
          new Promise((resolve) => {
            const t0 = performance.now();
            el.scrollTop = (el.scrollHeight - el.clientHeight) * at;
            const check = () => {
              const rows = [...el.querySelectorAll("li")];
              const shown = rows.filter((r) => {
                const box = r.getBoundingClientRect();
                const view = el.getBoundingClientRect();
                return box.bottom > view.top && box.top < view.bottom;
              });
              if (shown.length > 0 && shown.every((r) => !r.hasAttribute("aria-busy"))) requestAnimationFrame(() => resolve(performance.now() - t0));
              else requestAnimationFrame(check);
            };
            requestAnimationFrame(check);
          }),
        at,
      );
      times.push(ms);
    }
    times.sort((a, b) => a - b);
    print("selection_jumps_ms", times.map((t) => Math.round(t)).join(" "));
    print("selection_jump_median_ms", times[Math.floor(times.length / 2)]);
  } finally {
    await s.close();
  }
}

await main();
