// Browser-test kit: starts `velnor --serve` on a temporary data folder and Debian's Chromium (never a
// downloaded browser, headless, a fresh profile in a temporary folder), connects Playwright to it over
// DevTools and watches the page.
//
//   import { start } from "../harness.mjs";
//   const s = await start({ seed: 500, timezone: "UTC", env: { VELNOR_API_BASE_URL: api } });
//   s.dialogs.answer("/tmp/x/a.pdf", true);   // next prompt gets that text, the confirm after it "OK"
//   await s.open("/database");                  // loads the page at that path with the run's token
//   const call = await s.ipc.waitFor("get_records");
//   assert.deepEqual(call.args, { page: 1, pageSize: 50, search: null });
//   assert.deepEqual(s.console.errors(), []);
//   await s.close();
//
// start(options), every option optional:
//   env          extra environment of the core, e.g. VELNOR_API_BASE_URL (account service, a velnor-fake-api
//                address), VELNOR_UPDATE_ENDPOINT / VELNOR_UPDATE_PUBKEY (update server and its key);
//                both addresses default to a local server answering 204 to everything (no update)
//   apiBase      shorthand for env.VELNOR_API_BASE_URL
//   credentialStore  VELNOR_CREDENTIAL_STORE, default "memory" (never the user's keyring)
//   seed         fill the store with this many records (velnor-seed) before the core starts
//   previousSchema  with seed: leave that store as the previous version kept it, so the core upgrades it at start
//   database     copy this database file in as the store before the core starts
//   timezone     TZ of the core and the browser, default "UTC"
//   locale       browser language (--lang, Accept-Language, navigator.language), default "en-US"
//   colorScheme  "light" | "dark" emulated for the page, default "light" (change with page.emulateMedia)
//   viewport     { width, height }, default 1280 x 800
//   executable   the core to start, default VELNOR (build/velnor or $VELNOR_BIN)
//
// The session:
//   page, context, browser    Playwright objects;  origin, address (with ?token=), token, dataHome (XDG_DATA_HOME)
//   output                    the core's standard output lines, the address first (see OutputLines)
//   open(path)                goes to origin + path with the token and waits for the load event
//   openApp(path)             the same, then waits for the sidebar's navigation
//   callFromPage(command, args)  a call made from inside the page as the bridge makes it (token from the tab's
//                             session storage; seen by ipc); answers { ok, status, value } (bytes as UTF-8 text)
//   invoke(command, args)     calls a command straight from the test (not seen by ipc); answers
//                             { ok, status, value } with value the answer or the error text
//   ipc                       every POST /__ipc/<command> the page sent, in order (see IpcObserver)
//   console                   the page's console lines and uncaught errors (see ConsoleCapture)
//   dialogs                   queue of answers for prompt/confirm/alert (see DialogQueue)
//   folder(name)              a new empty folder removed at close
//   close()                   ends browser and core and removes every temporary folder
//
// reportPdfs(folder, count, { first, damaged, pages, fast }) writes report PDFs (velnor-report-pdfs) and answers their
// paths; seedStore(dataHome, count) fills a data folder directly.
//
// startFor(t, options) is start(options) for one test of node:test: the session ends with the test `t`.
//
// fakeApi({ port }) starts velnor-fake-api, the fake account service (on `port`, default a free one):
//   const api = await fakeApi();  const s = await start({ apiBase: api.base });
//   await api.control("POST", "/users", { email, password, email_verified: false });  // -> { id }
//   await api.stop();
// freePort() answers a port of 127.0.0.1 that nothing listens on (for an unreachable service).
import { execFile, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const VELNOR = process.env.VELNOR_BIN ?? join(here, "..", "build", "velnor");
export const CHROMIUM = process.env.VELNOR_CHROMIUM ?? "/usr/bin/chromium";
export const TOOLS = process.env.VELNOR_TOOLS ?? dirname(VELNOR);

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-extensions",
  "--disable-features=Translate,MediaRouter,OptimizationHints",
];

// Keeps the browser's profile, crash reports, caches and temporary files inside one folder of the test (none
// in the user's ~/.config/chromium or in /tmp): answers its flags and environment.
function browserIn(home) {
  const tmp = join(home, "tmp");
  mkdirSync(tmp);
  return {
    flags: [`--user-data-dir=${join(home, "profile")}`, `--crash-dumps-dir=${join(home, "crashes")}`],
    env: { HOME: home, XDG_CONFIG_HOME: join(home, "config"), XDG_CACHE_HOME: join(home, "cache"), TMPDIR: tmp },
  };
}

const LIMIT_MS = 60_000;
const run = promisify(execFile);

/**
 * Every line of a child's output: lines in order; waitFor(text | RegExp | predicate, timeout?) the first
 * matching line.
 * first: a promise of the first line (rejected when the output ends or stays silent for a minute).
 */
export class OutputLines {
  lines = [];
  #subscribers = new Set();

  constructor(stream, what) {
    const input = createInterface({ input: stream });
    this.first = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${what}: no output within ${LIMIT_MS} ms`)), LIMIT_MS);
      input.once("line", (line) => {
        clearTimeout(timer);
        resolve(line);
      });
      input.once("close", () => {
        clearTimeout(timer);
        reject(new Error(`${what}: output ended`));
      });
    });
    this.first.catch(() => {});
    input.on("line", (line) => {
      this.lines.push(line);
      for (const s of [...this.#subscribers]) s(line);
    });
  }

  waitFor(text, timeout = 10_000) {
    const match = typeof text === "function" ? text : (line) => (text instanceof RegExp ? text.test(line) : line.includes(text));
    return waitForItem(this.lines, this.#subscribers, match, `output line ${text}`, timeout);
  }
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

// Resolves with the first item of `list` that matches, now or when `subscribe` reports it.
function waitForItem(list, subscribers, match, what, timeout) {
  const found = list.find(match);
  if (found) return Promise.resolve(found);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      subscribers.delete(check);
      reject(new Error(`${what}: not seen within ${timeout} ms`));
    }, timeout);
    const check = (item) => {
      if (!match(item)) return;
      clearTimeout(timer);
      subscribers.delete(check);
      resolve(item);
    };
    subscribers.add(check);
  });
}

/**
 * The page's calls to the core, recorded from the browser's own network events (nothing is mocked).
 * Each call: { command, args, bytes, seq, answeredSeq, status, ok, value, answered }.
 *   args      the JSON argument object (for a bytes call: the X-Velnor-Args object), bytes: the body or null
 *   seq       order of sending among all calls and answers; answeredSeq the same for the answer (null before)
 *   status/ok/value  the HTTP status, whether it succeeded, the answer's JSON value or error text
 *   answered  a promise of the call once answered
 * calls: every call in sending order; names(): their commands; find(command, match?) the calls of that command
 * whose args satisfy match; waitFor(command, match?, timeout?) the first such call (counted from the last
 * clear()); match(args, call) sees the call too, so a call can be picked by its relation to another (e.g.
 * (_, c) => c.seq > upload.answeredSeq: sent after the upload's answer); sentBefore(call) the calls sent before
 * that call was answered; clear() forgets what was seen.
 */
export class IpcObserver {
  calls = [];
  #subscribers = new Set();
  #byRequest = new Map();
  #seq = 0;

  constructor(page) {
    page.on("request", (request) => this.#sent(request));
    page.on("requestfinished", (request) => void this.#finished(request));
    page.on("requestfailed", (request) => this.#failed(request));
  }

  #sent(request) {
    const url = new URL(request.url());
    if (request.method() !== "POST" || !url.pathname.startsWith("/__ipc/")) return;
    const command = decodeURIComponent(url.pathname.slice("/__ipc/".length));
    const headers = request.headers();
    let args = null;
    let bytes = null;
    if ((headers["content-type"] ?? "").startsWith("application/octet-stream")) {
      bytes = request.postDataBuffer();
      args = headers["x-velnor-args"] ? JSON.parse(headers["x-velnor-args"]) : {};
    } else {
      const body = request.postData();
      args = body ? JSON.parse(body) : {};
    }
    let settle;
    const call = {
      command, args, bytes, seq: ++this.#seq, answeredSeq: null, status: null, ok: null, value: undefined,
      answered: new Promise((resolve) => (settle = resolve)),
    };
    this.#byRequest.set(request, { call, settle });
    this.calls.push(call);
    for (const s of [...this.#subscribers]) s(call);
  }

  async #finished(request) {
    const entry = this.#byRequest.get(request);
    if (!entry) return;
    const { call, settle } = entry;
    call.answeredSeq = ++this.#seq;
    // A page or browser closed while the answer is read (a test's end) leaves the call without a value.
    try {
      const response = await request.response();
      call.status = response?.status() ?? null;
      call.ok = call.status === 200;
      const type = response?.headers()["content-type"] ?? "";
      call.value = type.startsWith("application/json") ? await response.json() : await response?.body();
    } catch {
      call.value = undefined;
    }
    this.#byRequest.delete(request);
    settle(call);
  }

  #failed(request) {
    const entry = this.#byRequest.get(request);
    if (!entry) return;
    entry.call.answeredSeq = ++this.#seq;
    entry.call.ok = false;
    entry.call.value = request.failure()?.errorText;
    this.#byRequest.delete(request);
    entry.settle(entry.call);
  }

  names() {
    return this.calls.map((c) => c.command);
  }

  find(command, match = () => true) {
    return this.calls.filter((c) => c.command === command && match(c.args, c));
  }

  waitFor(command, match = () => true, timeout = 10_000) {
    return waitForItem(this.calls, this.#subscribers, (c) => c.command === command && match(c.args, c),
      `IPC call ${command}`, timeout);
  }

  sentBefore(call) {
    return this.calls.filter((c) => c !== call && call.answeredSeq !== null && c.seq < call.answeredSeq);
  }

  clear() {
    this.calls = [];
  }
}

/**
 * The page's console: messages [{ type, text }] in order (type "log", "error", "warning" ...; an uncaught
 * exception is type "pageerror"). errors(): the texts of the page's errors and uncaught exceptions (not the browser's
 * lines about refused requests); waitFor(text | RegExp).
 */
export class ConsoleCapture {
  messages = [];
  #subscribers = new Set();

  constructor(page) {
    page.on("console", (m) => this.#add({ type: m.type(), text: m.text() }));
    page.on("pageerror", (e) => this.#add({ type: "pageerror", text: String(e?.message ?? e) }));
  }

  #add(message) {
    this.messages.push(message);
    for (const s of [...this.#subscribers]) s(message);
  }

  // The browser's own line for every refused request ("Failed to load resource: ... status of 400") is a
  // message but not an error of the page.
  errors() {
    return this.messages
      .filter((m) => (m.type === "error" && !m.text.startsWith("Failed to load resource:")) || m.type === "pageerror")
      .map((m) => m.text);
  }

  waitFor(text, timeout = 10_000) {
    const match = (m) => (text instanceof RegExp ? text.test(m.text) : m.text.includes(text));
    return waitForItem(this.messages, this.#subscribers, match, `console ${text}`, timeout);
  }

  clear() {
    this.messages = [];
  }
}

/**
 * Answers the page's prompt, confirm and alert boxes from a queue, from the page's start on (so a dialog that
 * comes before a test's waitFor is seen too). answer(...answers) appends answers:
 * a string accepts a prompt with that text (several paths of a multiple-file dialog: one a line), true
 * accepts (confirm "OK", alert), false or null dismisses (Cancel). With the queue empty a prompt or confirm is
 * dismissed and an alert accepted. seen: [{ type, message, defaultValue, answer }] in order;
 * next(timeout?): the next dialog not yet taken by next(); waitFor(count) resolves when that many were seen.
 */
export class DialogQueue {
  seen = [];
  #queue = [];
  #subscribers = new Set();
  #taken = 0;

  constructor(page) {
    page.on("dialog", (dialog) => void this.#handle(dialog));
  }

  answer(...answers) {
    this.#queue.push(...answers);
    return this;
  }

  get pending() {
    return this.#queue.length;
  }

  async #handle(dialog) {
    const type = dialog.type();
    // Unasked-for alerts are acknowledged and a page's "leave this page?" is answered yes, as a user would.
    const answer = this.#queue.length ? this.#queue.shift() : type === "alert" || type === "beforeunload" ? true : null;
    const entry = { type, message: dialog.message(), defaultValue: dialog.defaultValue(), answer };
    try {
      if (typeof answer === "string") await dialog.accept(answer);
      else if (answer === true) await dialog.accept();
      else await dialog.dismiss();
    } catch {
      // The page closed before the answer reached it (a test's end): nothing is left to answer.
    } finally {
      this.seen.push(entry);
      for (const s of [...this.#subscribers]) s(entry);
    }
  }

  async next(timeout = 10_000) {
    const index = this.#taken++;
    await this.waitFor(index + 1, timeout);
    return this.seen[index];
  }

  waitFor(count, timeout = 10_000) {
    return waitForItem(this.seen, this.#subscribers, () => this.seen.length >= count, `${count} dialogs`, timeout);
  }
}

/**
 * Fills the store under `dataHome` (its XDG_DATA_HOME) with `count` records; answers velnor-seed's report line.
 * With `previousSchema` the store is left as the previous version kept it, so the next start upgrades it.
 */
export async function seedStore(dataHome, count, env = {}, { previousSchema = false } = {}) {
  const args = [String(count), ...(previousSchema ? ["--previous-schema"] : [])];
  const { stderr } = await run(join(TOOLS, "velnor-seed"), args, {
    env: { ...process.env, ...env, XDG_DATA_HOME: dataHome, HOME: dataHome },
  });
  return stderr.trim();
}

/** Writes `count` report PDFs into `folder` (and a damaged one, a multi-page one, a fast-protocol one); answers the paths. */
export async function reportPdfs(folder, count, { first, damaged = false, pages, fast = false } = {}) {
  const args = [folder, String(count)];
  if (first !== undefined) args.push("--first", String(first));
  if (damaged) args.push("--damaged");
  if (pages !== undefined) args.push("--pages", String(pages));
  if (fast) args.push("--fast");
  const { stdout } = await run(join(TOOLS, "velnor-report-pdfs"), args);
  return stdout.split("\n").filter(Boolean);
}

// Stands in for the maker's service and update server where a test names none, so the page's start-up
// telemetry ping and update check stay on this machine: every request is answered 204 (no update).
let offlineServer;
function offlineBase() {
  offlineServer ??= new Promise((resolve, reject) => {
    const server = createServer((req, res) => {
      req.resume();
      req.on("end", () => res.writeHead(204).end());
    });
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      server.unref();
      resolve(`http://127.0.0.1:${server.address().port}`);
    });
  });
  return offlineServer;
}

/** Starts the fake account service; control(method, route, body) drives its /__control/ routes. */
export async function fakeApi({ port = 0 } = {}) {
  const child = spawn(join(TOOLS, "velnor-fake-api"), ["--port", String(port)], {
    stdio: ["ignore", "pipe", "inherit"],
    detached: true,
  });
  let base;
  try {
    base = await new OutputLines(child.stdout, "velnor-fake-api").first;
  } catch (e) {
    await stop(child);
    throw e;
  }
  return {
    base,
    async control(method, route, body) {
      const r = await fetch(`${base}/__control${route}`, {
        method,
        headers: { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const value = await r.json();
      if (!r.ok) throw new Error(`fake API ${method} ${route}: ${r.status} ${JSON.stringify(value)}`);
      return value;
    },
    stop: () => stop(child),
  };
}

/** The colour the page computes for a CSS colour expression (e.g. "var(--color-ring)") in its current palette. */
export function cssColor(page, expression) {
  return page.evaluate((e) => {
    const probe = document.createElement("div");
    probe.style.color = e;
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  }, expression);
}

/** A port of 127.0.0.1 that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createNetServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** start(options) for one test: the session ends when the test `t` (a node:test context) ends. */
export async function startFor(t, options) {
  const s = await start(options);
  t.after(() => s.close());
  return s;
}

/** Starts the application and a browser page; `close()` ends both and removes the temporary folders. */
export async function start(options = {}) {
  const {
    env = {}, apiBase, credentialStore = "memory", seed, previousSchema = false, database, timezone = "UTC", locale = "en-US",
    colorScheme = "light", viewport = { width: 1280, height: 800 }, executable = VELNOR,
  } = options;
  const temporary = [];
  const made = (prefix) => {
    const dir = mkdtempSync(join(tmpdir(), prefix));
    temporary.push(dir);
    return dir;
  };
  const dataHome = made("velnor-e2e-data-");
  const browserHome = made("velnor-e2e-browser-");
  const offline = await offlineBase();
  const coreEnv = {
    VELNOR_API_BASE_URL: offline,
    VELNOR_UPDATE_ENDPOINT: `${offline}/update/{{target}}/{{arch}}/{{current_version}}`,
    ...process.env,
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: join(dataHome, "config"),
    XDG_CACHE_HOME: join(dataHome, "cache"),
    HOME: dataHome,
    DISPLAY: "",
    WAYLAND_DISPLAY: "",
    TZ: timezone,
    VELNOR_CREDENTIAL_STORE: credentialStore,
    ...(apiBase ? { VELNOR_API_BASE_URL: apiBase } : {}),
    ...env,
  };

  let app;
  let output;
  let browserProcess;
  let browser;
  const close = async () => {
    await browser?.close().catch(() => {});
    await stop(browserProcess);
    await stop(app);
    for (const dir of temporary) remove(dir);
  };
  try {
    if (database) {
      mkdirSync(join(dataHome, "Velnor"), { recursive: true });
      copyFileSync(database, join(dataHome, "Velnor", "velnor_database.sqlite"));
    }
    if (seed) await seedStore(dataHome, seed, coreEnv, { previousSchema });

    app = spawn(executable, ["--serve", "--port", "0"], { env: coreEnv, stdio: ["ignore", "pipe", "inherit"], detached: true });
    output = new OutputLines(app.stdout, "velnor");
    const addressReady = output.first;
    const folders = browserIn(browserHome);
    browserProcess = spawn(
      CHROMIUM,
      [...CHROMIUM_FLAGS, `--lang=${locale}`, `--accept-lang=${locale}`, ...folders.flags,
        "--remote-debugging-port=0", "about:blank"],
      {
        env: { ...process.env, ...folders.env, TZ: timezone, LANG: `${locale.replace("-", "_")}.UTF-8`, LANGUAGE: locale },
        stdio: ["ignore", "ignore", "pipe"],
        detached: true,
      },
    );
    const [address, endpoint] = await Promise.all([addressReady, devtoolsEndpoint(browserProcess.stderr)]);
    if (!/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/.test(address)) throw new Error(`unexpected address ${address}`);
    const url = new URL(address);
    const token = url.searchParams.get("token");
    const origin = url.origin;

    browser = await chromium.connectOverCDP(endpoint);
    const context = await browser.newContext({ locale, timezoneId: timezone, colorScheme, viewport });
    const page = await context.newPage();
    const session = {
      address, origin, token, dataHome, page, context, browser, close, output,
      ipc: new IpcObserver(page),
      console: new ConsoleCapture(page),
      dialogs: new DialogQueue(page),
      async open(path = "/") {
        const target = new URL(path, origin);
        target.searchParams.set("token", token);
        return page.goto(target.href);
      },
      async openApp(path = "/") {
        const response = await session.open(path);
        await page.getByRole("navigation").waitFor();
        return response;
      },
      async callFromPage(command, args = {}) {
        return page.evaluate(
          async ([command, args]) => {
            const r = await fetch("/__ipc/" + encodeURIComponent(command), {
              method: "POST",
              headers: { "Content-Type": "application/json", "X-Velnor-Token": sessionStorage.getItem("velnor.ipcToken") },
              body: JSON.stringify(args),
            });
            const type = r.headers.get("Content-Type") ?? "";
            const value = type.startsWith("application/json")
              ? await r.json()
              : type.startsWith("application/octet-stream")
                ? new TextDecoder().decode(await r.arrayBuffer())
                : await r.text();
            return { ok: r.ok, status: r.status, value };
          },
          [command, args],
        );
      },
      async invoke(command, args = {}) {
        const r = await fetch(`${origin}/__ipc/${encodeURIComponent(command)}`, {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Velnor-Token": token },
          body: JSON.stringify(args),
        });
        const text = await r.text();
        return { ok: r.ok, status: r.status, value: text ? JSON.parse(text) : undefined };
      },
      folder(name = "files") {
        return made(`velnor-e2e-${name}-`);
      },
    };
    return session;
  } catch (e) {
    await close();
    throw e;
  }
}
