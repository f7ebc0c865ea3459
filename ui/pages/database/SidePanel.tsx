import type { ReactNode } from "react";
import { CircleCheck, CircleX, FileDown, FileSpreadsheet, FolderDown, Loader2, Trash2, X } from "lucide-react";

import type { UiRecord } from "../../api/mapping";
import type { RecordQuery } from "../../api/types";
import { Badge, Button, Card, CardContent, CardHeader, CardTitle, Checkbox, Progress, ScrollArea, Separator, cn } from "../../components";
import { panelView } from "./records";
import type { RecordActions } from "./useRecordActions";
import { useRecordPages } from "./useRecordPages";
import { VirtualList } from "./VirtualList";

interface PanelProps {
  open: UiRecord | null;
  selection: number[];
  /** The query that lists the selection. */
  selectionQuery: RecordQuery;
  /** Changes with every change of the selection. */
  selectionKey: string;
  showDelete: boolean;
  actions: RecordActions;
  /** Hidden by its cross; only where it lies over the table. */
  hidden: boolean;
  onHide(): void;
  onUntick(id: number): void;
}

// Below this page width (the container of the database page) the panel lies over the right of the page, full height.
const OVER_TABLE = "@max-[63rem]:absolute @max-[63rem]:inset-y-0 @max-[63rem]:right-0 @max-[63rem]:z-20 @max-[63rem]:max-w-full @max-[63rem]:border-l @max-[63rem]:shadow-lg";

// `scrolls`: the middle is a scrolling area; otherwise the child scrolls itself.
function Frame({ heading, line, children, foot, onHide, scrolls = true }: { heading: string; line: string; children: ReactNode; foot: ReactNode; onHide(): void; scrolls?: boolean }) {
  return (
    <>
      <div className="flex items-start gap-2 border-b p-4">
        <div className="min-w-0 flex-1">
          <h3 className="text-lg font-semibold break-words">{heading}</h3>
          <p className="text-sm break-words text-muted-foreground">{line}</p>
        </div>
        <Button variant="ghost" size="icon" aria-label="Hide panel" className="hidden size-8 shrink-0 @max-[63rem]:inline-flex" onClick={onHide}>
          <X />
        </Button>
      </div>
      {scrolls ? <ScrollArea className="min-h-0 flex-1 p-4">{children}</ScrollArea> : children}
      <div className="space-y-2 border-t p-4">{foot}</div>
    </>
  );
}

function Field({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="flex justify-between gap-4 text-sm">
      <span className="shrink-0 text-muted-foreground">{label}</span>
      <span className="min-w-0 text-right break-words">{value}</span>
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Card>
      <CardHeader className="pb-3">
        <CardTitle className="text-sm">{title}</CardTitle>
      </CardHeader>
      <CardContent className="space-y-2">{children}</CardContent>
    </Card>
  );
}

const spinner = <Loader2 className="animate-spin" />;

function ExportButtons(p: {
  a: RecordActions;
  labels: [pdf: string, csv: string, excel: string, del: string];
  pdfIcon: ReactNode;
  onPdf(): void;
  onCsv(): void;
  onExcel(): void;
  onDelete(): void;
  showDelete: boolean;
}) {
  const { a } = p;
  return (
    <>
      {a.progress && (
        <div data-testid="export-progress" className="space-y-2">
          <div className="flex items-center justify-between gap-2 text-sm">
            <span>
              Exporting PDFs: {a.progress.done} of {a.progress.total}
            </span>
            <Button size="sm" variant="outline" disabled={a.progress.cancelling} onClick={a.cancelExport}>
              Cancel
            </Button>
          </div>
          <Progress value={a.progress.done} max={a.progress.total} />
        </div>
      )}
      <Button className="w-full" disabled={a.exporting} onClick={p.onPdf}>
        {a.running === "pdf" ? spinner : p.pdfIcon}
        {p.labels[0]}
      </Button>
      <div className="flex gap-2">
        <Button className="flex-1" variant="secondary" disabled={a.exporting} onClick={p.onCsv}>
          {a.running === "csv" ? spinner : <FileDown />}
          {p.labels[1]}
        </Button>
        <Button className="flex-1" variant="secondary" disabled={a.exporting} onClick={p.onExcel}>
          {a.running === "xlsx" ? spinner : <FileSpreadsheet />}
          {p.labels[2]}
        </Button>
      </div>
      {p.showDelete && (
        <Button className="w-full" variant="destructive" disabled={a.deleting || a.exporting} onClick={p.onDelete}>
          {a.deleting ? <Loader2 className="animate-spin" /> : <Trash2 />}
          {a.deleteProgress
            ? `Deleting ${a.deleteProgress.processed.toLocaleString("en-US")} of ${a.deleteProgress.total.toLocaleString("en-US")}`
            : p.labels[3]}
        </Button>
      )}
    </>
  );
}

function Detail({ r, a, showDelete, onHide }: { r: UiRecord; a: RecordActions; showDelete: boolean; onHide(): void }) {
  return (
    <Frame
      onHide={onHide}
      heading={`${r.lastName}, ${r.firstName}`}
      line={`ID: ${r.id}`}
      foot={
        <ExportButtons
          a={a}
          labels={["Export to PDF", "CSV", "Excel", "Delete Record"]}
          pdfIcon={<FileDown />}
          onPdf={() => a.exportOpen("pdf")}
          onCsv={() => a.exportOpen("csv")}
          onExcel={() => a.exportOpen("xlsx")}
          onDelete={a.deleteOpen}
          showDelete={showDelete}
        />
      }
    >
      <div data-testid="record-detail" className="space-y-6">
        <Section title="Personal Information">
          <Field label="ID Number" value={r.id} />
          <Field label="Name" value={`${r.firstName} ${r.lastName}`} />
          <Field label="Company" value={r.company} />
          <Field label="Location" value={r.location} />
        </Section>
        <Section title="Test Information">
          <Field label="Test Date" value={r.testDate} />
          <Field label="Test Time" value={r.testTime} />
          <Field label="Operator" value={r.fitTestOperator} />
          <Field label="Due Date" value={r.dueDate} />
          <Field label="Protocol" value={r.protocol} />
          <Field label="Pass Level" value={r.passLevel} />
          <Field label="PortaCount S/N" value={r.portacountSn} />
          <Field label="N95 Companion" value={r.n95Companion} />
        </Section>
        <Section title="Respirator & Equipment">
          <Field label="Type" value={r.respirator} />
          <Field label="Manufacturer" value={r.manufacturer} />
          <Field label="Model" value={r.model} />
          <Field label="Style" value={r.style} />
          <Field label="Size" value={r.size} />
          <Field label="Approval" value={r.approvalNumber} />
          <Field label="Efficiency <99%" value={r.efficiency99Percent} />
          <Field label="Filter" value={r.filter} />
          <Field label="Glasses" value={r.glasses} />
          <Field label="Head Wear" value={r.headWear} />
        </Section>
        <Section title="Exercise Results">
          {r.exercises.map((x, i) => (
            <div key={i} data-testid="exercise-line" className="flex items-center justify-between text-sm">
              <span className="text-muted-foreground">{x.name}</span>
              {x.tested ? (
                <span className="flex items-center gap-2">
                  <span className="font-mono">{x.fitFactor}</span>
                  {x.pass ? <CircleCheck aria-label="pass" className="size-4 text-success-text" /> : <CircleX aria-label="fail" className="size-4 text-destructive-text" />}
                </span>
              ) : (
                <span className="font-mono text-muted-foreground" aria-label="not tested" title="Not tested">
                  —
                </span>
              )}
            </div>
          ))}
          <Separator />
          <div className="flex items-center justify-between">
            <span className="font-medium">Overall Fit Factor</span>
            <span className="flex items-center gap-2">
              <span className="font-mono text-lg">{r.overallFitFactor}</span>
              <Badge variant={r.overallPass ? "success" : "destructive"}>{r.overallPass ? "PASS" : "FAIL"}</Badge>
            </span>
          </div>
        </Section>
        {r.notes !== "" && (
          <Section title="Notes">
            <p className="text-sm text-muted-foreground">{r.notes}</p>
          </Section>
        )}
      </div>
    </Frame>
  );
}

const SELECTED_HEIGHT = 66;

// The ticked records in records order (newest first), fetched from the core a page at a time as the list
// scrolls: a tick-all can hold every record of the store.
function SelectedList({ query, selectionKey, onUntick }: { query: RecordQuery; selectionKey: string; onUntick(id: number): void }) {
  const pages = useRecordPages(query, selectionKey);
  return (
    <VirtualList
      as="ul"
      data-testid="selected-records"
      className="min-h-0 flex-1 p-4"
      count={pages.ready ? pages.total : 0}
      rowHeight={SELECTED_HEIGHT}
      overscan={6}
      onView={pages.view}
      renderRow={(i, top) => {
        const r = pages.row(i);
        const style = { transform: `translateY(${top}px)`, height: SELECTED_HEIGHT - 8 };
        if (!r) return <li key={`pending-${i}`} aria-busy="true" style={style} className="absolute inset-x-0 top-0 rounded-md border bg-muted p-2" />;
        return (
          <li key={r.dbId ?? i} style={style} className="absolute inset-x-0 top-0 flex items-center gap-3 rounded-md border bg-muted p-2">
            <Checkbox aria-label={`Untick ${r.lastName}, ${r.firstName}`} checked onCheckedChange={() => r.dbId !== null && onUntick(r.dbId)} />
            <div className="min-w-0 flex-1">
              <p className="truncate text-sm font-medium" title={`${r.lastName}_${r.firstName}_${r.testDate}`}>
                {r.lastName}_{r.firstName}_{r.testDate}
              </p>
              <p className="truncate text-sm text-muted-foreground" title={r.company}>
                {r.company}
              </p>
            </div>
            <Badge variant={r.overallPass ? "success" : "destructive"}>{r.overallPass ? "Pass" : "Fail"}</Badge>
          </li>
        );
      }}
    />
  );
}

function Selection(p: { selection: number[]; selectionQuery: RecordQuery; selectionKey: string; a: RecordActions; showDelete: boolean; onUntick(id: number): void; onHide(): void }) {
  const { a, showDelete } = p;
  const k = p.selection.length;
  return (
    <Frame
      scrolls={false}
      onHide={p.onHide}
      heading={`${k} Records Selected`}
      line="Select records to export or delete"
      foot={
        <ExportButtons
          a={a}
          labels={[`Export PDF (${k})`, `CSV (${k})`, `Excel (${k})`, `Delete (${k})`]}
          pdfIcon={<FolderDown />}
          onPdf={a.exportSelectionPdf}
          onCsv={() => a.exportSelection("csv")}
          onExcel={() => a.exportSelection("xlsx")}
          onDelete={a.deleteSelection}
          showDelete={showDelete}
        />
      }
    >
      <SelectedList query={p.selectionQuery} selectionKey={p.selectionKey} onUntick={p.onUntick} />
    </Frame>
  );
}

/** The right-hand panel: the ticked records, the open record's details, or a prompt. */
export function SidePanel(p: PanelProps) {
  const view = panelView(p.selection.length, p.open !== null);
  return (
    <aside
      data-testid="side-panel"
      data-view={view}
      aria-label="Record details"
      className={cn("flex w-[400px] shrink-0 flex-col bg-background", OVER_TABLE, (view === "prompt" || p.hidden) && "@max-[63rem]:hidden")}
    >
      {view === "selection" && (
        <Selection selection={p.selection} selectionQuery={p.selectionQuery} selectionKey={p.selectionKey} a={p.actions} showDelete={p.showDelete} onUntick={p.onUntick} onHide={p.onHide} />
      )}
      {view === "detail" && p.open && <Detail r={p.open} a={p.actions} showDelete={p.showDelete} onHide={p.onHide} />}
      {view === "prompt" && <div className="flex flex-1 items-center justify-center text-muted-foreground">Select a record to view details</div>}
    </aside>
  );
}
