// Timing helpers of the browser benches. Page times are the page's performance.now(), which starts
// at the navigation of the document.

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const ratio = (a, b) => Math.round((a / b) * 100) / 100;

// Runs `act` and answers the page time at which the user input happened (a capture listener on the window).
export async function inputAt(page, type, act) {
  await page.evaluate((type) => {
    window.__inputAt = null;
    window.addEventListener(type, () => (window.__inputAt = performance.now()), { capture: true, once: true });
  }, type);
  await act();
  return page.evaluate(() => window.__inputAt);
}

export function print(name, value) {
  console.log(`${name}: ${typeof value === "number" ? Math.round(value * 10) / 10 : value}`);
}

// An init script: window.__firstPaint[name] becomes the time of the first animation frame after the selector of
// `name` first matched (an element whose text includes `text`, when given), from the document's start on.
export function watchFirstPaint(marks) {
  window.__firstPaint = {};
  const pending = new Map(Object.entries(marks));
  const check = () => {
    for (const [name, { selector, text }] of pending) {
      const found = [...document.querySelectorAll(selector)].some((e) => text === undefined || e.textContent.includes(text));
      if (!found) continue;
      pending.delete(name);
      requestAnimationFrame(() => (window.__firstPaint[name] = performance.now()));
    }
    if (!pending.size) observer.disconnect();
  };
  const observer = new MutationObserver(check);
  observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

// Waits for the first-paint mark `name` of the current document and answers it.
export async function firstPaint(page, name, timeout = 120_000) {
  const handle = await page.waitForFunction((name) => window.__firstPaint?.[name], name, { timeout, polling: 50 });
  return handle.jsonValue();
}

// The time of the first animation frame after `predicate(arg)` (a function run in the page) holds.
export function paintedWhen(page, predicate, arg = null) {
  const wait = (ready) =>
    new Promise((resolve) => {
      const check = () => (ready() ? requestAnimationFrame(() => resolve(performance.now())) : requestAnimationFrame(check));
      check();
    });
  return page.evaluate(`(${wait})(() => (${predicate})(${JSON.stringify(arg)}))`);
}

// The page's last call of `command` as the browser timed it: { start, end } in page time.
export async function ipcTiming(page, command) {
  const path = `/__ipc/${encodeURIComponent(command)}`;
  const timing = await page.evaluate((path) => {
    const entries = performance.getEntriesByType("resource").filter((e) => new URL(e.name).pathname === path);
    const last = entries.at(-1);
    return last ? { start: last.startTime, end: last.responseEnd } : null;
  }, path);
  if (!timing) throw new Error(`no call of ${command} in this document`);
  return timing;
}

// Runs `act` and answers the page time of the click it causes (a capture listener on the window).
export async function clickAt(page, act) {
  await page.evaluate(() => {
    window.__clickAt = null;
    window.addEventListener("click", () => (window.__clickAt = performance.now()), { capture: true, once: true });
  });
  await act();
  return page.evaluate(() => window.__clickAt);
}

// Calls `fn` and answers how long it took in milliseconds.
export async function timed(fn) {
  const t0 = performance.now();
  const value = await fn();
  return { ms: performance.now() - t0, value };
}
