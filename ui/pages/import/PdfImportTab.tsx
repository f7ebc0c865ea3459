import { memo, useRef, useState, type DragEvent } from "react";
import { CircleCheck, CircleX, File, FileText, FolderOpen, Loader2, Play, Trash2, Upload } from "lucide-react";

import { inDesktopWindow } from "../../api/bridge";
import { Button, Card, CardContent, CardHeader, CardTitle, Progress, ScrollArea, cn } from "../../components";
import { useWindowDrop } from "../../shell/useWindowDrop";
import type { EntryStatus, QueueEntry } from "./queue";
import type { PdfQueue } from "./usePdfQueue";

function StatusIcon({ status }: { status: EntryStatus }) {
  switch (status) {
    case "completed":
      return <CircleCheck aria-label="completed" className="size-4 shrink-0 text-success-text" />;
    case "error":
      return <CircleX aria-label="error" className="size-4 shrink-0 text-destructive-text" />;
    case "processing":
      return <Loader2 aria-label="processing" className="size-4 shrink-0 animate-spin text-warning-text" />;
    default:
      return <FileText aria-label="pending" className="size-4 shrink-0 text-muted-foreground" />;
  }
}

// Rows and log lines draw again only when they change: a run updates a batch of a long queue at a time.
const QueueRow = memo(function QueueRow({ entry }: { entry: QueueEntry }) {
  return (
    <li data-status={entry.status} className="flex items-center gap-3 rounded-md bg-muted/30 p-2">
      <StatusIcon status={entry.status} />
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm font-medium" title={entry.filename}>
          {entry.filename}
        </p>
        {entry.message !== undefined && (
          <p className="truncate text-xs text-muted-foreground" title={entry.message}>
            {entry.message}
          </p>
        )}
      </div>
    </li>
  );
});

const LogLine = memo(function LogLine({ line }: { line: string }) {
  return <p className="font-mono text-sm text-muted-foreground">{line}</p>;
});

interface DropZoneProps {
  onBrowse: () => void;
  /** A browser's drop: the dropped files' names (a browser gives no paths). */
  onDropped: (names: string[]) => void;
  /** The desktop window's drop: the dropped files' paths, handed over by the window itself. */
  onDroppedPaths: (paths: string[]) => void;
}

function DropZone({ onBrowse, onDropped, onDroppedPaths }: DropZoneProps) {
  const [dragging, setDragging] = useState(false);
  const zone = useRef<HTMLDivElement>(null);
  useWindowDrop(zone, onDroppedPaths);
  const over = (e: DragEvent) => {
    e.preventDefault();
    setDragging(true);
  };
  return (
    <div
      ref={zone}
      data-testid="drop-zone"
      data-dragging={dragging}
      onClick={onBrowse}
      onDragEnter={over}
      onDragOver={over}
      onDragLeave={() => setDragging(false)}
      onDrop={(e) => {
        e.preventDefault();
        setDragging(false);
        if (!inDesktopWindow()) onDropped(Array.from(e.dataTransfer.files, (f) => f.name));
      }}
      className={cn(
        "flex cursor-pointer flex-col items-center justify-center rounded-lg border-2 border-dashed p-12 text-center transition-colors",
        dragging ? "border-primary bg-primary/5" : "border-border hover:border-primary/50 hover:bg-muted/50",
      )}
    >
      <Upload className={cn("mb-4 size-12", dragging ? "text-primary" : "text-muted-foreground")} />
      <p className="text-lg font-medium">Click to browse files</p>
      <p className="text-sm text-muted-foreground">Select PDF files to import</p>
      <p className="mt-4 text-xs text-muted-foreground">Supported format: PDF (Face Fit Test Reports)</p>
    </div>
  );
}

export function PdfImportTab({ q }: { q: PdfQueue }) {
  const idle = q.queue.length === 0 || q.processing;
  return (
    <div className="grid grid-cols-1 gap-6 lg:grid-cols-2">
      <div className="space-y-4">
        <DropZone onBrowse={q.browseFiles} onDropped={q.dropped} onDroppedPaths={q.droppedPaths} />
        <div className="flex gap-2">
          <Button className="flex-1" onClick={q.browseFiles}>
            <File />
            Browse Files
          </Button>
          <Button className="flex-1" variant="secondary" onClick={q.browseFolder}>
            <FolderOpen />
            Browse Folder
          </Button>
        </div>
        <Card>
          <CardHeader>
            <CardTitle className="flex items-center justify-between">
              <span>File Queue</span>
              <span data-testid="queue-count" className="text-sm font-normal text-muted-foreground">
                {q.queue.length} files
              </span>
            </CardTitle>
          </CardHeader>
          <CardContent>
            {q.queue.length === 0 ? (
              <p className="py-8 text-center text-muted-foreground">No files in queue. Browse or drop files above.</p>
            ) : (
              <ScrollArea className="h-[200px]">
                <ul className="space-y-2" data-testid="file-queue">
                  {q.queue.map((e) => (
                    <QueueRow key={e.id} entry={e} />
                  ))}
                </ul>
              </ScrollArea>
            )}
          </CardContent>
        </Card>
      </div>

      <div className="space-y-4">
        <Card>
          <CardHeader>
            <CardTitle>Status Log</CardTitle>
          </CardHeader>
          <CardContent>
            <ScrollArea data-testid="status-log" className="h-[300px] w-full rounded-md border bg-muted/30 p-3">
              {q.log.map((line, i) => (
                <LogLine key={i} line={line} />
              ))}
            </ScrollArea>
          </CardContent>
        </Card>
        {q.processing && (
          <Card>
            <CardContent className="space-y-2 pt-6">
              <div className="flex justify-between text-sm">
                <span>Processing files...</span>
                <span data-testid="progress-percent">{q.progress}%</span>
              </div>
              <Progress value={q.progress} />
            </CardContent>
          </Card>
        )}
        <div className="flex gap-2">
          <Button className="flex-1" disabled={idle} onClick={q.processAll}>
            {q.processing ? <Loader2 className="animate-spin" /> : <Play />}
            Process All Files
          </Button>
          <Button variant="outline" disabled={idle} onClick={q.clearQueue}>
            <Trash2 />
            Clear Queue
          </Button>
        </div>
      </div>
    </div>
  );
}
