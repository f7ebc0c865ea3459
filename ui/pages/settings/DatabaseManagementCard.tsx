import { useState, type ReactNode } from "react";
import { Download, Loader2, Trash2, Upload } from "lucide-react";

import { api } from "../../api/api";
import { errorText } from "../../api/errors";
import { ask, openDialog, saveDialog } from "../../api/services";
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Separator } from "../../components";
import { announceRecordsChanged } from "../../shell/recordsChanged";
import { csvImportMessage, utcDate } from "./settingsKeys";

type Operation = "import" | "csv" | "excel" | "clear";

/** Whole-store CSV import, CSV and Excel export, and clearing the store. */
export function DatabaseManagementCard() {
  const [busy, setBusy] = useState<Record<Operation, boolean>>({ import: false, csv: false, excel: false, clear: false });

  const run = async (op: Operation, work: () => Promise<void>) => {
    setBusy((b) => ({ ...b, [op]: true }));
    try {
      await work();
    } finally {
      setBusy((b) => ({ ...b, [op]: false }));
    }
  };

  const importCsv = () =>
    run("import", async () => {
      try {
        const picked = await openDialog({ multiple: false, filters: [{ name: "CSV Files", extensions: ["csv"] }] });
        const path = Array.isArray(picked) ? picked[0] : picked;
        if (!path) return;
        const result = await api.importCsv(path);
        if (result.imported > 0) announceRecordsChanged();
        window.alert(csvImportMessage(result));
      } catch (error) {
        console.error("Failed to import CSV:", error);
        window.alert("Failed to import CSV file");
      }
    });

  const exportAll = (op: "csv" | "excel") =>
    run(op, async () => {
      const csv = op === "csv";
      const label = csv ? "CSV" : "Excel";
      try {
        const path = await saveDialog({
          defaultPath: `fit_tests_backup_${utcDate(new Date())}.${csv ? "csv" : "xlsx"}`,
          filters: [csv ? { name: "CSV Files", extensions: ["csv"] } : { name: "Excel Files", extensions: ["xlsx"] }],
        });
        if (!path) return;
        const count = csv ? await api.exportRecordsCsv(null, path) : await api.exportRecordsXlsx(null, path);
        window.alert(`Successfully exported ${count} records to ${label}`);
      } catch (error) {
        console.error(`Failed to export ${label}:`, error);
        window.alert(`Failed to export records to ${label}: ${errorText(error, String(error))}`);
      }
    });

  const clear = async () => {
    let yes = false;
    try {
      yes = await ask("Are you sure you want to delete ALL records? This cannot be undone.", {
        title: "Clear Database",
        kind: "warning",
      });
    } catch (error) {
      console.error("Failed to clear database:", error);
    }
    if (!yes) return;
    await run("clear", async () => {
      try {
        const removed = await api.clearDatabase();
        announceRecordsChanged();
        window.alert(`Deleted ${removed} records`);
      } catch (error) {
        console.error("Failed to clear database:", error);
        window.alert("Failed to clear database");
      }
    });
  };

  const icon = (op: Operation, idle: ReactNode) => (busy[op] ? <Loader2 className="animate-spin" /> : idle);

  return (
    <Card>
      <CardHeader>
        <CardTitle>Database Management</CardTitle>
        <CardDescription>Import, export, and manage your database</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        <div className="flex flex-wrap gap-2">
          <Button variant="secondary" onClick={importCsv} disabled={busy.import}>
            {icon("import", <Upload />)}
            Import CSV
          </Button>
          <Button variant="outline" onClick={() => exportAll("csv")} disabled={busy.csv}>
            {icon("csv", <Download />)}
            Export CSV
          </Button>
          <Button variant="outline" onClick={() => exportAll("excel")} disabled={busy.excel}>
            {icon("excel", <Download />)}
            Export Excel
          </Button>
        </div>
        <Separator />
        <div className="space-y-2">
          <Button variant="destructive" onClick={clear} disabled={busy.clear}>
            {icon("clear", <Trash2 />)}
            {busy.clear ? "Clearing..." : "Clear Database"}
          </Button>
          <p className="text-xs text-muted-foreground">Warning: This will permanently delete all records.</p>
        </div>
      </CardContent>
    </Card>
  );
}
