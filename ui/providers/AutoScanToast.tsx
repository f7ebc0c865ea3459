import { FolderOpen, X } from "lucide-react";

import { fileNameOf } from "../pages/import/queue";
import type { FailedFile } from "./autoScan";

/** Failed files named in the toast; the rest are counted. */
const NAMED = 3;

/**
 * The notice of the start-up scan, or of the folder watch's imports, in the window's bottom right corner: the new
 * records, and each file that could not be imported with the core's reason.
 */
export function AutoScanToast({
  count,
  failures = [],
  source = "startup",
  onDismiss,
}: {
  count: number;
  failures?: FailedFile[];
  source?: "startup" | "watch";
  onDismiss: () => void;
}) {
  const text = count === 1 ? `Imported ${count} new record` : `Imported ${count} new records`;
  const failed = failures.length;
  return (
    <div className="fixed right-4 bottom-4 z-50 w-full max-w-sm" role={failed > 0 ? "alert" : "status"} data-toast="auto-scan">
      <div className="rounded-lg border bg-card p-4 text-card-foreground shadow-lg">
        <div className="flex items-start gap-3">
          <div className="flex size-10 shrink-0 items-center justify-center rounded-full bg-success/10">
            <FolderOpen className="size-5 text-success-text" />
          </div>
          <div className="min-w-0 flex-1">
            <div className="flex items-start justify-between gap-2">
              <p className="text-sm font-medium">{source === "startup" ? "Auto-Scan Complete" : "Folder Watch"}</p>
              <button
                type="button"
                aria-label="Close"
                onClick={onDismiss}
                className="rounded-sm text-muted-foreground hover:text-foreground"
              >
                <X className="size-4" />
              </button>
            </div>
            {count > 0 && (
              <p className="text-sm text-muted-foreground">
                {source === "startup" ? text : `${text} from the watched folder`}
              </p>
            )}
            {failed > 0 && (
              <div className="mt-1 text-sm" data-failed-files="">
                <p className="text-destructive-text">
                  {failed === 1 ? "1 file could not be imported:" : `${failed} files could not be imported:`}
                </p>
                <ul>
                  {failures.slice(0, NAMED).map((f, i) => (
                    <li key={i} className="truncate text-xs text-muted-foreground" title={`${f.path}: ${f.message}`}>
                      {fileNameOf(f.path)}: {f.message}
                    </li>
                  ))}
                </ul>
                {failed > NAMED && <p className="text-xs text-muted-foreground">and {failed - NAMED} more</p>}
              </div>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}
