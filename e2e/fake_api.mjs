// The fake account service (velnor-fake-api from the testing build) for browser tests, driven through its
// /__control/ routes.
//
//   import { startFakeApi } from "../fake_api.mjs";
//   const api = await startFakeApi();
//   await api.addUser("ann@example.com", "secret-pass");
//   const s = await start({ apiBase: api.base });
//   await api.script({ method: "GET", path: "/api/sync/pull", status: 500, body: '{"error":"boom"}' });
//   const pushes = await api.requests("POST", "/api/sync/push");
//   await api.close();
//
// startFakeApi() answers:
//   base                       "http://127.0.0.1:<port>"
//   addUser(email, password, verified = true)   answers the new user's id
//   script(reply)              plays a reply {method, path, status, body, delay_ms?, cut?, times?, after?, gate?}
//                              ahead of the service's own behaviour; `after` requests of the route are served as
//                              usual first; a `gate` reply waits for release() (with status 0 the service then
//                              answers as usual)
//   release()                  lets the oldest gated request (or the next to come) go on
//   expire({ refresh })        refuses every token issued so far
//   resetToken(email)          the latest password-reset token sent to that address
//   requests(method?, path?)   the request log [{ method, path, query, headers, body }], optionally one route
//   clearRequests()            empties the log
//   close()                    ends the service
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { TOOLS } from "./harness.mjs";

export async function startFakeApi() {
  const child = spawn(join(TOOLS, "velnor-fake-api"), [], { stdio: ["ignore", "pipe", "inherit"] });
  const base = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    lines.once("close", () => reject(new Error("velnor-fake-api: output ended")));
    child.once("error", reject);
  });
  if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(base)) throw new Error(`velnor-fake-api: unexpected address ${base}`);

  const control = async (method, route, body) => {
    const r = await fetch(`${base}/__control/${route}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = await r.json();
    if (!r.ok) throw new Error(`fake api ${method} ${route}: ${r.status} ${JSON.stringify(value)}`);
    return value;
  };

  return {
    base,
    async addUser(email, password, verified = true) {
      return (await control("POST", "users", { email, password, email_verified: verified })).id;
    },
    script: (reply) => control("POST", "script", reply),
    release: () => control("POST", "release", {}),
    expire: ({ refresh = false } = {}) => control("POST", "expire", { refresh }),
    async resetToken(email) {
      return (await control("POST", "reset-token", { email })).token;
    },
    async requests(method, path) {
      const log = await control("GET", "requests");
      return log.filter((r) => (!method || r.method === method) && (!path || r.path === path));
    },
    clearRequests: () => control("DELETE", "requests"),
    close() {
      return new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once("exit", () => resolve());
        child.kill("SIGTERM");
      });
    },
  };
}
