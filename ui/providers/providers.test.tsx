import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: string[] = [];
const answers: Record<string, () => Promise<unknown>> = {};
const call = (name: string) => (...args: unknown[]) => {
  calls.push(args.length ? `${name}:${JSON.stringify(args)}` : name);
  return answers[name]();
};
vi.mock("../api/api", () => ({
  api: {
    authCheckSession: call("authCheckSession"),
    authSessionStorage: async () => "keyring",
    authLogin: call("authLogin"),
    authLogout: call("authLogout"),
    getSyncStatus: call("getSyncStatus"),
    syncNow: call("syncNow"),
    checkBackupStatus: call("checkBackupStatus"),
    uploadBackup: call("uploadBackup"),
  },
}));

const { AuthProvider } = await import("./AuthProvider");
const { SyncProvider } = await import("./SyncProvider");
const { AutoBackupProvider } = await import("./AutoBackupProvider");
const { SyncIndicator } = await import("./SyncIndicator");
const { useAuth } = await import("./useAuth");
const { useSync } = await import("./useSync");

const USER = { id: 7, email: "a@b.c", email_verified: true };
const status = (enabled: boolean) => ({ enabled, last_sync_time: null, pending_changes: 0, synced_count: 0, total_count: 3 });

let auth: ReturnType<typeof useAuth>;
let sync: ReturnType<typeof useSync>;
function Probe() {
  auth = useAuth();
  sync = useSync();
  return null;
}

async function start() {
  render(
    <AuthProvider>
      <SyncProvider>
        <AutoBackupProvider>
          <Probe />
          <SyncIndicator />
        </AutoBackupProvider>
      </SyncProvider>
    </AuthProvider>,
  );
  await act(async () => {});
}

const indicator = () => document.querySelector("[data-sync-state]")?.getAttribute("data-sync-state");

beforeEach(() => {
  calls.length = 0;
  answers.authCheckSession = async () => USER;
  answers.authLogin = async () => ({ user: USER });
  answers.authLogout = async () => null;
  answers.getSyncStatus = async () => status(true);
  answers.syncNow = async () => status(true);
  answers.checkBackupStatus = async () => ({ backup_pending: true, schedule_enabled: true, last_backup_at: null, total_backups: 0 });
  answers.uploadBackup = async () => ({ record_count: 3 });
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("start-up order and the scheduled backup", () => {
  it.each([
    ["switch on, backup due", true, true, true, ["authCheckSession", "getSyncStatus", "syncNow", "checkBackupStatus", 'uploadBackup:["scheduled"]'], "Backup Complete", "synced"],
    ["switch off counts as success", false, true, true, ["authCheckSession", "getSyncStatus", "checkBackupStatus", 'uploadBackup:["scheduled"]'], "Backup Complete", "synced"],
    // A failed sync reads the counts again: whole batches it pushed stay taken.
    ["sync failed, backup due", true, false, true, ["authCheckSession", "getSyncStatus", "syncNow", "getSyncStatus", "checkBackupStatus"], "Backup Skipped", "error"],
    ["sync failed, nothing due", true, false, false, ["authCheckSession", "getSyncStatus", "syncNow", "getSyncStatus", "checkBackupStatus"], null, "error"],
    ["nothing due", true, true, false, ["authCheckSession", "getSyncStatus", "syncNow", "checkBackupStatus"], null, "synced"],
  ])("%s", async (_name, enabled, syncOk, due, sent, toast, look) => {
    answers.getSyncStatus = async () => status(enabled);
    answers.syncNow = syncOk ? async () => status(true) : () => Promise.reject("Push failed");
    answers.checkBackupStatus = async () => ({ backup_pending: due, schedule_enabled: true, last_backup_at: null, total_backups: 0 });
    await start();
    await act(async () => {});
    expect(calls).toEqual(sent);
    expect(indicator()).toBe(look);
    if (toast) expect(screen.getByText(toast)).toBeTruthy();
    else expect(document.querySelector("[data-toast]")).toBeNull();
  });

  it("a failed sync gives the indicator its reason as description and tooltip; a good Sync Now takes them away", async () => {
    answers.syncNow = () => Promise.reject("Push failed: service unavailable");
    await start();
    await act(async () => {});
    const el = document.querySelector("[data-sync-state]")!;
    expect(el.getAttribute("aria-label")).toBe("Sync failed");
    expect(el.getAttribute("title")).toBe("Sync failed: Push failed: service unavailable");
    expect(document.getElementById(el.getAttribute("aria-describedby")!)?.textContent).toBe("Push failed: service unavailable");
    answers.syncNow = async () => status(true);
    await act(async () => {
      await sync.syncNow();
    });
    const after = document.querySelector("[data-sync-state]")!;
    expect(after.getAttribute("data-sync-state")).toBe("synced");
    expect(after.getAttribute("title")).toBe("Synced");
    expect(after.hasAttribute("aria-describedby")).toBe(false);
  });

  it("signed out at start sends nothing past the session check and dims the indicator", async () => {
    answers.authCheckSession = async () => null;
    await start();
    expect(calls).toEqual(["authCheckSession"]);
    expect(indicator()).toBe("signed-out");
  });

  it("an unreachable service at start leaves the user signed out without an error", async () => {
    answers.authCheckSession = () => Promise.reject("Unable to connect to server: refused");
    await start();
    expect(auth.user).toBeNull();
    expect(auth.isLoading).toBe(false);
    expect(auth.error).toBeNull();
    expect(calls).toEqual(["authCheckSession"]);
  });

  it("a later sign-in's backup check waits for that sign-in's own sync step", async () => {
    answers.authCheckSession = async () => null;
    await start();
    let finishSync!: (v: unknown) => void;
    answers.syncNow = () => new Promise((r) => (finishSync = r));
    await act(() => auth.login("a@b.c", "pw"));
    expect(calls).toEqual(["authCheckSession", 'authLogin:["a@b.c","pw"]', "getSyncStatus", "syncNow"]);
    await act(async () => finishSync(status(true)));
    expect(calls.slice(4)).toEqual(["checkBackupStatus", 'uploadBackup:["scheduled"]']);
    expect(screen.getByText("3 records backed up successfully.")).toBeTruthy();
  });

  it("signing out removes the toast; signing in again checks again", async () => {
    await start();
    await act(async () => {});
    expect(screen.getByText("Backup Complete")).toBeTruthy();
    await act(() => auth.logout());
    expect(document.querySelector("[data-toast]")).toBeNull();
    expect(indicator()).toBe("signed-out");
    calls.length = 0;
    await act(() => auth.login("a@b.c", "pw"));
    await act(async () => {});
    expect(calls).toEqual(['authLogin:["a@b.c","pw"]', "getSyncStatus", "syncNow", "checkBackupStatus", 'uploadBackup:["scheduled"]']);
  });

  it("a failed sign-in keeps the core's text in error and rejects with it", async () => {
    answers.authCheckSession = async () => null;
    answers.authLogin = () => Promise.reject("Invalid email or password");
    await start();
    await act(() => expect(auth.login("a@b.c", "bad")).rejects.toBe("Invalid email or password"));
    expect(auth.error).toBe("Invalid email or password");
    expect(auth.user).toBeNull();
    act(() => auth.clearError());
    expect(auth.error).toBeNull();
  });
});

describe("hooks outside their providers", () => {
  it.each([
    [useAuth, "useAuth must be used within an AuthProvider"],
    [useSync, "useSync must be used within a SyncProvider"],
  ])("%o throws", (hook, text) => {
    function Bare() {
      hook();
      return null;
    }
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Bare />)).toThrow(text);
  });
});
