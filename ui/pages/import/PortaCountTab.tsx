import { CircleCheck, CircleX, File, Loader2, Play, Trash2 } from "lucide-react";

import { Badge, Button, Card, CardContent, CardHeader, CardTitle, Progress, ScrollArea } from "../../components";
import { resultBadge } from "./csv";
import { fileNameOf } from "./queue";
import type { CsvImport } from "./useCsvImport";

const STEPS = [
  "Open your PortaCount FitPro software",
  "Go to File → Export Database",
  "Select CSV format",
  "Choose a location to save the file",
  "Select the exported CSV file here",
];

function PreviewCard({ c }: { c: CsvImport }) {
  const p = c.preview;
  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center justify-between">
          <span>File Preview</span>
          <Button variant="ghost" size="sm" aria-label="Clear CSV file" disabled={c.importing} onClick={c.clear}>
            <Trash2 />
          </Button>
        </CardTitle>
      </CardHeader>
      <CardContent className="space-y-4">
        {c.previewing && (
          <div className="flex justify-center py-8">
            <Loader2 aria-label="Loading preview" className="size-8 animate-spin text-muted-foreground" />
          </div>
        )}
        {!c.previewing && p && (
          <>
            <div className="space-y-2 text-sm">
              <div className="flex justify-between gap-4">
                <span className="text-muted-foreground">File:</span>
                <span data-testid="csv-file" className="truncate font-medium" title={fileNameOf(c.path ?? "")}>
                  {fileNameOf(c.path ?? "")}
                </span>
              </div>
              <div className="flex justify-between gap-4">
                <span className="text-muted-foreground">Format:</span>
                <Badge data-testid="csv-format" variant="secondary">{p.format}</Badge>
              </div>
              <div className="flex justify-between gap-4">
                <span className="text-muted-foreground">Records:</span>
                <span data-testid="csv-rows">{p.total_rows}</span>
              </div>
            </div>
            {p.preview_records.length > 0 && (
              <div className="space-y-2">
                <p className="text-sm font-medium">Preview (first 5 rows):</p>
                <ScrollArea className="h-[180px] rounded-md border">
                  <table data-testid="csv-preview" className="w-full text-xs">
                    <thead className="sticky top-0 bg-muted">
                      <tr className="text-left">
                        <th className="p-2">Name</th>
                        <th className="p-2">Company</th>
                        <th className="p-2">Date</th>
                        <th className="p-2">Result</th>
                      </tr>
                    </thead>
                    <tbody className="divide-y">
                      {p.preview_records.map((r) => (
                        <tr key={r.row_number}>
                          <td className="max-w-[120px] truncate p-2" title={r.name}>
                            {r.name}
                          </td>
                          <td className="max-w-[100px] truncate p-2" title={r.company}>
                            {r.company}
                          </td>
                          <td className="p-2">{r.test_date}</td>
                          <td className="p-2">
                            <Badge variant={resultBadge(r.overall_pass)}>{r.overall_pass}</Badge>
                          </td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </ScrollArea>
              </div>
            )}
            {!p.success && (
              <div data-testid="csv-failure" className="rounded-md bg-destructive/10 p-3 text-sm text-destructive-text">
                {p.message}
              </div>
            )}
          </>
        )}
      </CardContent>
    </Card>
  );
}

function ResultCard({ c }: { c: CsvImport }) {
  const r = c.result!;
  return (
    <Card data-testid="import-results">
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          {r.success ? (
            <CircleCheck aria-label="success" className="size-5 text-success-text" />
          ) : (
            <CircleX aria-label="failure" className="size-5 text-destructive-text" />
          )}
          Import Results
        </CardTitle>
      </CardHeader>
      <CardContent className="space-y-4">
        <p data-testid="import-message" className="text-sm">{r.message}</p>
        <div className="grid grid-cols-3 gap-4 text-center">
          <div className="rounded-lg bg-green-500/10 p-3">
            <div data-testid="imported-count" className="text-2xl font-bold text-success-text">{r.imported}</div>
            <div className="text-xs text-muted-foreground">Imported</div>
          </div>
          <div className="rounded-lg bg-amber-500/10 p-3">
            <div data-testid="duplicates-count" className="text-2xl font-bold text-warning-text">{r.duplicates}</div>
            <div className="text-xs text-muted-foreground">Duplicates</div>
          </div>
          <div className="rounded-lg bg-red-500/10 p-3">
            <div data-testid="errors-count" className="text-2xl font-bold text-destructive-text">{r.errors}</div>
            <div className="text-xs text-muted-foreground">Errors</div>
          </div>
        </div>
        {r.error_details.length > 0 && (
          <div className="space-y-2">
            <p className="text-sm font-medium">Error Details:</p>
            <ScrollArea className="h-[100px] rounded-md border bg-muted/30 p-2">
              {r.error_details.map((d, i) => (
                <p key={i} className="font-mono text-xs text-destructive-text">
                  {d}
                </p>
              ))}
            </ScrollArea>
          </div>
        )}
      </CardContent>
    </Card>
  );
}

export function PortaCountTab({ c }: { c: CsvImport }) {
  return (
    <div className="grid grid-cols-1 gap-6 lg:grid-cols-2">
      <div className="space-y-4">
        <Card>
          <CardHeader>
            <CardTitle>Import from PortaCount</CardTitle>
          </CardHeader>
          <CardContent className="space-y-4">
            <p className="text-sm text-muted-foreground">
              Import records exported from your PortaCount 8030 or 8040 software. Export your database as CSV from the
              PortaCount software, then select the file here.
            </p>
            <Button className="w-full" disabled={c.importing} onClick={c.choose}>
              <File />
              Select CSV File...
            </Button>
          </CardContent>
        </Card>
        {c.path !== null && <PreviewCard c={c} />}
      </div>

      <div className="space-y-4">
        {c.preview?.success && (
          <Card>
            <CardHeader>
              <CardTitle>Import Records</CardTitle>
            </CardHeader>
            <CardContent className="space-y-4">
              <p className="text-sm text-muted-foreground">
                Ready to import {c.preview.total_rows} records from your PortaCount export. Duplicate records will be
                automatically skipped.
              </p>
              <Button className="w-full" disabled={c.importing} onClick={c.startImport}>
                {c.importing ? <Loader2 className="animate-spin" /> : <Play />}
                {c.importing ? "Importing..." : "Start Import"}
              </Button>
              {c.importing && c.progress && (
                <div data-testid="import-progress" className="space-y-2">
                  <p className="text-sm text-muted-foreground">
                    Imported {c.progress.processed} of {c.progress.total}
                  </p>
                  <Progress aria-label="Import progress" value={c.progress.processed} max={c.progress.total || 1} />
                </div>
              )}
            </CardContent>
          </Card>
        )}
        {c.result && <ResultCard c={c} />}
        {c.path === null && (
          <Card>
            <CardHeader>
              <CardTitle>How to Export from PortaCount</CardTitle>
            </CardHeader>
            <CardContent>
              <ol className="list-inside list-decimal space-y-2 text-sm text-muted-foreground">
                {STEPS.map((s) => (
                  <li key={s}>{s}</li>
                ))}
              </ol>
            </CardContent>
          </Card>
        )}
      </div>
    </div>
  );
}
