// Bench of the first sync of a large store against the real core and velnor-fake-api (prints `name: value`
// lines, asserts nothing): a store of N seeded records, signed in as a new user, then one `sync_now` called
// bare (no browser time limit on the call), its time and its answer; then a second `sync_now` (the pull of
// what the first pushed).
//   node e2e/bench/sync_scale_bench.mjs [records]
import { request } from "node:http";

import { fakeApi, start } from "../harness.mjs";
import { print } from "./marks.mjs";

const RECORDS = Number(process.argv[2] ?? 100_000);
const EMAIL = "scale@example.com";
const PASSWORD = "bench-password-1";

// One command with no time limit (fetch gives up on an answer after 300 s).
function invoke(s, command, args = {}) {
  const body = JSON.stringify(args);
  return new Promise((resolve, reject) => {
    const req = request(
      `${s.origin}/__ipc/${command}`,
      { method: "POST", headers: { "Content-Type": "application/json", "X-Velnor-Token": s.token } },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const text = Buffer.concat(chunks).toString();
          resolve({ ok: res.statusCode === 200, value: text ? JSON.parse(text) : undefined });
        });
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

async function timedCall(s, command) {
  const t0 = performance.now();
  const r = await invoke(s, command);
  return { ms: performance.now() - t0, ...r };
}

async function main() {
  const api = await fakeApi();
  const s = await start({ apiBase: api.base, seed: RECORDS });
  try {
    await api.control("POST", "/users", { email: EMAIL, password: PASSWORD, email_verified: true });
    await invoke(s, "set_sync_enabled", { enabled: false });
    const login = await invoke(s, "auth_login", { email: EMAIL, password: PASSWORD });
    if (!login.ok) throw new Error(`auth_login: ${JSON.stringify(login.value)}`);
    for (const name of ["first", "second"]) {
      const r = await timedCall(s, "sync_now");
      print(`sync_now_${name}_${RECORDS}_ms`, r.ms);
      print(`sync_now_${name}_${RECORDS}_answer`, JSON.stringify(r.value));
      if (!r.ok) break;
    }
  } finally {
    await s.close();
    await api.stop();
  }
}

await main();
