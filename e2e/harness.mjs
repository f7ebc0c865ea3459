// Starts `velnor --serve` against a temporary data folder and Debian's Chromium (never a downloaded browser),
// headless with a fresh user-data folder, and connects Playwright to it over the DevTools protocol.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const VELNOR = process.env.VELNOR_BIN ?? join(here, "..", "build", "velnor");
export const CHROMIUM = process.env.VELNOR_CHROMIUM ?? "/usr/bin/chromium";

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const LIMIT_MS = 60_000;

function firstLine(stream, what) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error(`${what}: no output within ${LIMIT_MS} ms`)), LIMIT_MS);
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line);
    });
    lines.once("close", () => reject(new Error(`${what}: output ended`)));
  });
}

function devtoolsEndpoint(stream) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: stream });
    const seen = [];
    const timer = setTimeout(() => reject(new Error(`chromium: no DevTools address\n${seen.join("\n")}`)), LIMIT_MS);
    lines.on("line", (line) => {
      seen.push(line);
      const m = /DevTools listening on (ws:\/\/\S+)/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    lines.once("close", () => reject(new Error(`chromium exited\n${seen.join("\n")}`)));
  });
}

// Ends a child started in a process group of its own, with every process of that group (browser helpers).
function stop(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", () => resolve());
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      child.kill("SIGKILL");
    }
  });
}

function remove(dir) {
  rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

/** Starts the application and a browser page; `close()` ends both and removes the temporary folders. */
export async function start() {
  const dataHome = mkdtempSync(join(tmpdir(), "velnor-e2e-data-"));
  const profile = mkdtempSync(join(tmpdir(), "velnor-e2e-profile-"));
  const app = spawn(VELNOR, ["--serve", "--port", "0"], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: dataHome, DISPLAY: "", WAYLAND_DISPLAY: "" },
    stdio: ["ignore", "pipe", "inherit"],
    detached: true,
  });
  let browserProcess;
  let browser;
  const close = async () => {
    await browser?.close().catch(() => {});
    await stop(browserProcess);
    await stop(app);
    remove(dataHome);
    remove(profile);
  };
  try {
    const address = await firstLine(app.stdout, "velnor");
    if (!/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/.test(address)) throw new Error(`unexpected address ${address}`);
    browserProcess = spawn(
      CHROMIUM,
      [...CHROMIUM_FLAGS, `--user-data-dir=${profile}`, "--remote-debugging-port=0", "about:blank"],
      { stdio: ["ignore", "ignore", "pipe"], detached: true },
    );
    const endpoint = await devtoolsEndpoint(browserProcess.stderr);
    browser = await chromium.connectOverCDP(endpoint);
    const context = browser.contexts()[0] ?? (await browser.newContext());
    const page = await context.newPage();
    return { address, origin: new URL(address).origin, page, close };
  } catch (e) {
    await close();
    throw e;
  }
}
