import { describe, expect, it } from "vitest";

import { createApi, type Api } from "./api";

type Case = [method: keyof Api, params: unknown[], command: string, args: Record<string, unknown>];

// Every method with the argument object it must send.
const CASES: Case[] = [
  ["processPdf", ["/r/a.pdf"], "process_pdf", { path: "/r/a.pdf" }],
  ["processPdfBatch", [["/a.pdf", "/b.pdf"]], "process_pdf_batch", { paths: ["/a.pdf", "/b.pdf"] }],
  ["getRecords", [2, 50, "smith"], "get_records", { page: 2, pageSize: 50, search: "smith" }],
  ["getRecord", [7], "get_record", { id: 7 }],
  ["deleteRecord", [7], "delete_record", { id: 7 }],
  ["deleteRecords", [[1, 2]], "delete_records", { ids: [1, 2] }],
  ["getAllRecords", [], "get_all_records", {}],
  ["queryRecords", [1, 100], "query_records", { page: 1, pageSize: 100 }],
  ["queryRecords", [3, 100, { search: "smith", sortKey: "lastName", sortDirection: "asc", idsOnly: true }], "query_records",
    { page: 3, pageSize: 100, search: "smith", sortKey: "lastName", sortDirection: "asc", idsOnly: true }],
  ["clearDatabase", [], "clear_database", {}],
  ["getStatistics", [], "get_statistics", {}],
  ["getRecordCount", [], "get_record_count", {}],
  ["getAnalytics", [90], "get_analytics", { days: 90 }],
  ["getAnalytics", [], "get_analytics", { days: null }],
  ["getAnalytics", [null], "get_analytics", { days: null }],
  ["getAnalytics", [30, { dueDates: "none" }], "get_analytics", { days: 30, dueDates: "none" }],
  ["getAnalytics", [null, { dueDates: "overview", today: "2025-03-10" }], "get_analytics", { days: null, dueDates: "overview", today: "2025-03-10" }],
  ["exportRecordsCsv", [null, "/o.csv"], "export_records_csv", { recordIds: null, path: "/o.csv" }],
  ["exportRecordsCsv", [[3, 4], "/o.csv"], "export_records_csv", { recordIds: [3, 4], path: "/o.csv" }],
  ["exportRecordsXlsx", [null, "/o.xlsx"], "export_records_xlsx", { recordIds: null, path: "/o.xlsx" }],
  ["exportRecordPdf", [5, "/o.pdf"], "export_record_pdf", { recordId: 5, path: "/o.pdf" }],
  ["exportRecordsPdfBatch", [[5], "/out"], "export_records_pdf_batch", { recordIds: [5], directory: "/out" }],
  ["previewCsv", ["/e.csv"], "preview_csv", { path: "/e.csv" }],
  ["importCsv", ["/e.csv"], "import_csv", { path: "/e.csv" }],
  ["loadSettings", [], "load_settings", {}],
  ["saveSetting", ["theme", "light"], "save_setting", { key: "theme", value: "light" }],
  ["getSetting", ["theme"], "get_setting", { key: "theme" }],
  ["resetSettings", [], "reset_settings", {}],
  ["getDatabaseStatus", [], "get_database_status", {}],
  ["startFolderWatch", ["/in", true], "start_folder_watch", { path: "/in", recursive: true }],
  ["stopFolderWatch", [], "stop_folder_watch", {}],
  ["getWatchStatus", [], "get_watch_status", {}],
  ["scanFolderNow", ["/in", false], "scan_folder_now", { path: "/in", recursive: false }],
  ["authLogin", ["a@b.c", "pw"], "auth_login", { email: "a@b.c", password: "pw" }],
  ["authRegister", ["a@b.c", "pw"], "auth_register", { email: "a@b.c", password: "pw" }],
  ["authLogout", [], "auth_logout", {}],
  ["authCheckSession", [], "auth_check_session", {}],
  ["authForgotPassword", ["a@b.c"], "auth_forgot_password", { email: "a@b.c" }],
  ["authResetPassword", ["123456", "new"], "auth_reset_password", { token: "123456", password: "new" }],
  ["authSessionStorage", [], "auth_session_storage", {}],
  ["createLocalBackup", [], "create_local_backup", {}],
  ["uploadBackup", ["manual"], "upload_backup", { backupType: "manual" }],
  ["listBackups", [], "list_backups", {}],
  ["downloadBackup", [12], "download_backup", { backupId: 12 }],
  ["restoreBackup", ["{}", true], "restore_backup", { backupJson: "{}", merge: true }],
  ["deleteBackup", [12], "delete_backup", { backupId: 12 }],
  ["getBackupSchedule", [], "get_backup_schedule", {}],
  ["updateBackupSchedule", [true, "weekly"], "update_backup_schedule", { enabled: true, frequency: "weekly" }],
  ["checkBackupStatus", [], "check_backup_status", {}],
  ["syncPull", [], "sync_pull", {}],
  ["syncPush", [], "sync_push", {}],
  ["syncFull", [], "sync_full", {}],
  ["syncNow", [], "sync_now", {}],
  ["getSyncStatus", [], "get_sync_status", {}],
  ["setSyncEnabled", [false], "set_sync_enabled", { enabled: false }],
  ["renderPdfPage", ["/d.pdf", 1, 1.5], "render_pdf_page", { path: "/d.pdf", page: 1, scale: 1.5 }],
  ["getPdfPageCount", ["/d.pdf"], "get_pdf_page_count", { path: "/d.pdf" }],
  ["getPdfPageSize", ["/d.pdf", 2], "get_pdf_page_size", { path: "/d.pdf", page: 2 }],
];

// The core's command table as its source states it: each name with the argument keys a call may carry (the
// "app" and "state" that the core hands its handlers itself are left out).
const fs = (await import("node:fs" as string)) as { readFileSync(path: string, encoding: "utf8"): string };
const here = import.meta.url; // (as a name: the bundler would take `new URL(…, import.meta.url)` for an asset)
const REGISTRY_SOURCE = fs.readFileSync(decodeURIComponent(new URL("../../src/framework/registry.cpp", here).pathname), "utf8");
const REGISTRY = new Map(
  [...REGISTRY_SOURCE.matchAll(/command<&h::\w+>\(\s*"(\w+)"\s*,\s*\w+\s*,\s*\{([^}]*)\}\s*\)/g)].map(
    ([, name, keys]) => [name, [...keys.matchAll(/"(\w+)"/g)].map((k) => k[1]).filter((k) => k !== "app" && k !== "state")],
  ),
);

function recordingApi() {
  const calls: [string, Record<string, unknown>][] = [];
  const api = createApi(<T,>(command: string, args: Record<string, unknown>) => {
    calls.push([command, args]);
    return Promise.resolve(null as T);
  });
  return { api, calls };
}

describe("api", () => {
  it.each(CASES)("%s(%j) sends %s with %j", async (method, params, command, args) => {
    const { api, calls } = recordingApi();
    await (api[method] as (...p: unknown[]) => Promise<unknown>)(...params);
    expect(calls).toHaveLength(1);
    expect(calls[0][0]).toBe(command);
    expect(JSON.stringify(calls[0][1])).toBe(JSON.stringify(args)); // same keys in the same order
  });

  it("reads the core's whole table", () => {
    expect(REGISTRY.size).toBeGreaterThan(0);
    expect(REGISTRY.size).toBe(REGISTRY_SOURCE.split("command<&h::").length - 1); // no entry left unread
  });

  it("has one method per command of the core's table but the telemetry ping, each sending keys the core reads", async () => {
    const { api, calls } = recordingApi();
    expect(new Set(CASES.map((c) => c[0]))).toEqual(new Set(Object.keys(api)));
    for (const [method, params] of CASES) await (api[method] as (...p: unknown[]) => Promise<unknown>)(...params);
    for (const [command, args] of calls) {
      expect(REGISTRY.has(command), command).toBe(true);
      for (const key of Object.keys(args)) expect(REGISTRY.get(command), `${command} ${key}`).toContain(key);
    }
    const commands = [...REGISTRY.keys()].filter((name) => name !== "send_telemetry_ping");
    expect(new Set(calls.map((c) => c[0]))).toEqual(new Set(commands));
    expect(Object.keys(api)).toHaveLength(commands.length);
    expect(Object.isFrozen(api)).toBe(true);
  });

  it("hands back the answer and the rejection text unchanged", async () => {
    const value = { total_records: 3 };
    const ok = createApi(<T,>() => Promise.resolve(value as T));
    expect(await ok.getStatistics()).toBe(value);
    const failing = createApi(() => Promise.reject("Command get_statistics not found"));
    await expect(failing.getStatistics()).rejects.toBe("Command get_statistics not found");
  });
});
