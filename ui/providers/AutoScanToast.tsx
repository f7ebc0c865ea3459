import { FolderOpen, X } from "lucide-react";

/** The notice of the start-up scan, or of the folder watch's imports, in the window's bottom right corner. */
export function AutoScanToast({
  count,
  source = "startup",
  onDismiss,
}: {
  count: number;
  source?: "startup" | "watch";
  onDismiss: () => void;
}) {
  const text = count === 1 ? `Imported ${count} new record` : `Imported ${count} new records`;
  return (
    <div className="fixed right-4 bottom-4 z-50 w-full max-w-sm" role="status">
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
            <p className="text-sm text-muted-foreground">
              {source === "startup" ? text : `${text} from the watched folder`}
            </p>
          </div>
        </div>
      </div>
    </div>
  );
}
