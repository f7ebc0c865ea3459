// Front-end figures through `velnor --serve` and Chromium, printed as `name: value` lines (nothing asserted):
// page request to the sidebar painted, a route change (click on a sidebar entry) to the page painted, and the
// entry bundle's size raw and Brotli-compressed. Run by e2e/bench/run.sh.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

import { start } from "../harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const DIST = process.env.VELNOR_UI_DIST ?? join(here, "..", "..", "build", "ui-dist");
const LOADS = 15;
const ROUNDS = 5;
const ROUTES = ["/import", "/database", "/pdf-editor", "/analytics", "/settings", "/about", "/"];

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => x.toFixed(1);
const line = (name, value) => console.log(`${name}: ${value}`);

// In the page: the time (from the navigation's start) at which the sidebar first reached the screen.
function watchSidebar() {
  window.__sidebarPainted = new Promise((resolve) => {
    const seen = () => {
      if (!document.querySelector("nav a")) return false;
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now())));
      return true;
    };
    const observer = new MutationObserver(() => seen() && observer.disconnect());
    observer.observe(document, { subtree: true, childList: true });
  });
}

// In the page: click the entry of `path`, wait for it to be current and the page to be drawn.
async function changeRoute(path) {
  const t0 = performance.now();
  document.querySelector(`nav a[href="${path}"]`).click();
  for (;;) {
    const current = document.querySelector('nav [aria-current="page"]');
    if (current?.getAttribute("href") === path && document.querySelector("main")?.childElementCount) break;
    await new Promise((r) => setTimeout(r, 0));
  }
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
  return performance.now() - t0;
}

const s = await start({ seed: 2000 });
try {
  await s.context.addInitScript(watchSidebar);
  await s.openApp("/");
  const paints = [];
  const contentful = [];
  for (let i = 0; i < LOADS; i++) {
    await s.page.reload();
    paints.push(await s.page.evaluate(() => window.__sidebarPainted));
    contentful.push(
      await s.page.evaluate(
        () =>
          new Promise((resolve) =>
            new PerformanceObserver((list, observer) => {
              const fcp = list.getEntriesByName("first-contentful-paint")[0];
              if (fcp) {
                observer.disconnect();
                resolve(fcp.startTime);
              }
            }).observe({ type: "paint", buffered: true }),
          ),
      ),
    );
  }
  line("first_paint_sidebar_ms_median", ms(median(paints)));
  line("first_paint_sidebar_ms_max", ms(Math.max(...paints)));
  line("first_contentful_paint_ms_median", ms(median(contentful)));

  // A fresh load, so the first visit of each lazily loaded page counts once.
  await s.page.reload();
  await s.page.getByRole("navigation").waitFor();
  const first = [];
  const later = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (const path of ROUTES) (round === 0 ? first : later).push(await s.page.evaluate(changeRoute, path));
  }
  line("route_change_ms_median", ms(median(later)));
  line("route_change_ms_max", ms(Math.max(...later)));
  line("route_change_first_visit_ms_max", ms(Math.max(...first)));
  ROUTES.forEach((path, i) => line(`route_change_first_visit_ms${path === "/" ? "/dashboard" : path}`, ms(first[i])));
} finally {
  await s.close();
}

const html = readFileSync(join(DIST, "index.html"), "utf8");
for (const [kind, re] of [["js", /<script[^>]+src="\/?([^"]+\.js)"/], ["css", /<link[^>]+href="\/?([^"]+\.css)"/]]) {
  const m = re.exec(html);
  if (!m) continue;
  const bytes = readFileSync(join(DIST, m[1]));
  const brotli = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  line(`entry_${kind}_raw_kb`, (bytes.length / 1024).toFixed(1));
  line(`entry_${kind}_brotli_kb`, (brotli.length / 1024).toFixed(1));
}
