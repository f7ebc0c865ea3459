// The shell in a real browser against the real core: the theme is read first and alone and applied before
// anything renders, "system" follows the colour scheme, every route loads into the layout with its entry
// current, the Analytics entry follows its setting live, and the footer shows the version.
// time limit: 240 s
import assert from "node:assert/strict";
import { test } from "node:test";

import { startFor } from "../harness.mjs";

const ENTRIES = [
  ["/", "Dashboard"],
  ["/import", "Import"],
  ["/database", "Database"],
  ["/pdf-editor", "PDF Editor"],
  ["/analytics", "Analytics"],
  ["/settings", "Settings"],
  ["/about", "About"],
];
const LABELS = ENTRIES.map(([, label]) => label);

// The current test's session: its own core and browser (setUp), ended with the test, whose page wrote no error
// to the console by the test's end.
let s;

async function setUp(t) {
  s = await startFor(t);
  // What happens to the document before the app's code runs: when data-theme is set, when #root fills.
  await s.context.addInitScript(() => {
    window.__shellOrder = [];
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "attributes") window.__shellOrder.push("theme " + document.documentElement.getAttribute("data-theme"));
        else if (r.target.id === "root" && r.target.childNodes.length && !window.__shellOrder.includes("root filled"))
          window.__shellOrder.push("root filled");
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-theme"] });
  });
}

const save = async (key, value) => assert.equal((await s.invoke("save_setting", { key, value })).ok, true);
const theme = () => s.page.evaluate(() => document.documentElement.getAttribute("data-theme"));
const entries = () => s.page.getByRole("navigation").getByRole("link").allTextContents();
const current = () => s.page.getByRole("navigation").locator('[aria-current="page"]').allTextContents();

// Holds the page's get_setting calls for `key` until the answered function is called.
async function holdSetting(key) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const handled = [];
  const handler = (route) => {
    const done = (async () => {
      if (JSON.parse(route.request().postData() ?? "{}").key === key) await released;
      await route.continue();
    })();
    handled.push(done);
    return done;
  };
  await s.page.route("**/__ipc/get_setting", handler);
  return async () => {
    release();
    await Promise.all(handled);
    await s.page.unroute("**/__ipc/get_setting", handler);
  };
}

test("the saved theme is the first call, nothing else goes out before it answers, and it is applied before anything renders", async (t) => {
  await setUp(t);
  await save("theme", "dark");
  const release = await holdSetting("theme");
  s.ipc.clear();
  await s.open("/");
  const first = await s.ipc.waitFor("get_setting");
  // Held for a moment: any other call sent meanwhile would show.
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(s.ipc.names(), ["get_setting"]);
  assert.equal(await s.page.locator("#root").evaluate((root) => root.childElementCount), 0);
  assert.equal(await theme(), null);
  await release();
  await first.answered;
  await s.page.getByRole("navigation").waitFor();
  assert.deepEqual(first.args, { key: "theme" });
  assert.deepEqual([first.ok, first.value], [true, "dark"]);
  assert.deepEqual(s.ipc.sentBefore(first), []);
  const order = await s.page.evaluate(() => window.__shellOrder);
  assert.deepEqual(order.slice(0, 2), ["theme dark", "root filled"]);
  assert.deepEqual(s.console.errors(), []);
});

test("a saved theme applies in its exact case only; system follows the emulated colour scheme both ways", async (t) => {
  await setUp(t);
  const cases = [
    ["light", "dark", "light"],
    ["dark", "light", "dark"],
    ["Dark", "light", "dark"],
    ["blue", "light", "dark"],
    ["system", "light", "light"],
  ];
  for (const [saved, scheme, applied] of cases) {
    await save("theme", saved);
    await s.page.emulateMedia({ colorScheme: scheme });
    await s.openApp("/");
    assert.equal(await theme(), applied, `saved ${saved} under a ${scheme} system`);
  }
  // Still "system": the palette follows each change at once.
  for (const scheme of ["dark", "light", "dark"]) {
    await s.page.emulateMedia({ colorScheme: scheme });
    await s.page.waitForFunction((t) => document.documentElement.getAttribute("data-theme") === t, scheme);
  }
  await s.page.emulateMedia({ colorScheme: "light" });
  await save("theme", "dark");
  assert.deepEqual(s.console.errors(), []);
});

test("every route loads and reloads into the layout with its entry current; an unknown path shows an empty main area", async (t) => {
  await setUp(t);
  const { page, origin } = s;
  await s.openApp("/");
  for (const [path, label] of ENTRIES) {
    // A load of the address, as a reload does it (the token now lives in the tab).
    await page.goto(origin + path);
    await page.getByRole("navigation").waitFor();
    assert.equal(new URL(page.url()).pathname, path);
    assert.deepEqual(await current(), [label], path);
    assert.deepEqual(await entries(), LABELS, path);
  }
  await page.reload();
  await page.getByRole("navigation").waitFor();
  assert.deepEqual(await current(), ["About"]);
  await page.goto(origin + "/nowhere/at/all");
  await page.getByRole("navigation").waitFor();
  assert.deepEqual(await current(), []);
  assert.equal(await page.locator("main").evaluate((m) => m.childElementCount), 0);

  // A click on an entry changes the page without reloading the window.
  await page.evaluate(() => (window.__sameDocument = true));
  await page.getByRole("link", { name: "About" }).click();
  await page.waitForURL(origin + "/about");
  assert.deepEqual(await current(), ["About"]);
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.deepEqual(s.console.errors(), []);
});

test("the Analytics entry follows its setting and the settings-changed event live; a late read overrides an event", async (t) => {
  await setUp(t);
  const { page } = s;
  const changed = (value) =>
    page.evaluate((value) => window.dispatchEvent(new CustomEvent("settings-changed", { detail: { key: "showAnalytics", value } })), value);
  const without = LABELS.filter((l) => l !== "Analytics");

  await save("showAnalytics", "false");
  await s.openApp("/");
  await page.getByRole("link", { name: "Settings" }).waitFor();
  await page.waitForFunction(() => ![...document.querySelectorAll("nav a")].some((a) => a.textContent === "Analytics"));
  assert.deepEqual(await entries(), without);
  await changed(true);
  assert.deepEqual(await entries(), LABELS);
  await changed(false);
  assert.deepEqual(await entries(), without);

  // The route itself stays.
  await page.goto(s.origin + "/analytics");
  await page.getByRole("navigation").waitFor();
  assert.deepEqual(await current(), []);

  // An event that comes before the read answers is overridden by the answer ("false").
  const release = await holdSetting("showAnalytics");
  s.ipc.clear();
  await s.openApp("/");
  const read = await s.ipc.waitFor("get_setting", (a) => a.key === "showAnalytics");
  await changed(true);
  assert.deepEqual(await entries(), LABELS);
  await release();
  await read.answered;
  await page.waitForFunction(() => ![...document.querySelectorAll("nav a")].some((a) => a.textContent === "Analytics"));

  await save("showAnalytics", "true");
  await page.reload();
  await page.getByRole("navigation").getByRole("link", { name: "Analytics", exact: true }).waitFor();
  assert.deepEqual(await entries(), LABELS);
  assert.deepEqual(s.console.errors(), []);
});

test("the footer shows the version of the app-information service", async (t) => {
  await setUp(t);
  const { value: version } = await s.invoke("plugin:app|version");
  assert.match(version, /^\d+\.\d+\.\d+$/);
  await s.openApp("/");
  await s.page.getByText(`v${version}`, { exact: true }).waitFor();
  assert.deepEqual(s.console.errors(), []);
});
