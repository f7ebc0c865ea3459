import { useRef } from "react";
import { createPortal } from "react-dom";
import { Download, Loader2, RefreshCw, X } from "lucide-react";

import { Button } from "../components/Button";
import { useModalFocus } from "../components/Dialog";
import { useUpdate } from "./UpdateProvider";

export interface UpdateDialogProps {
  isOpen: boolean;
  onClose: () => void;
}

/** The offer of a downloaded update: version, date, notes, download progress and "Install & Restart". */
export function UpdateDialog({ isOpen, onClose }: UpdateDialogProps) {
  const {
    updateInfo, isChecking, isDownloading, downloadProgress, downloadComplete, error, downloadError, installUpdate,
    retryDownload, dismissUpdate,
  } = useUpdate();
  const layer = useRef<HTMLDivElement>(null);
  const shown = isOpen && updateInfo !== null;
  const close = () => {
    dismissUpdate();
    onClose();
  };
  useModalFocus(shown, close, layer);
  if (!shown || !updateInfo) return null;
  return createPortal(
    <div ref={layer} className="fixed inset-0 z-[60] flex items-center justify-center">
      <div className="absolute inset-0 bg-black/60 backdrop-blur-sm" aria-hidden="true" onClick={close} />
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="update-dialog-title"
        tabIndex={-1}
        className="relative mx-4 w-full max-w-lg rounded-lg border border-border bg-background text-foreground shadow-lg focus:outline-none"
      >
        <div className="flex items-center justify-between border-b border-border p-4">
          <h2 id="update-dialog-title" className="text-lg font-semibold">
            Update Available
          </h2>
          <button
            type="button"
            aria-label="Close"
            className="rounded-md p-1 text-muted-foreground hover:bg-accent"
            onClick={close}
          >
            <X className="size-4" />
          </button>
        </div>
        <div className="flex flex-col gap-4 p-4">
          <div className="flex items-center gap-3">
            <div className="flex size-10 items-center justify-center rounded-full bg-primary/10">
              <Download className="size-5 text-primary" />
            </div>
            <div>
              <p className="font-medium">Version {updateInfo.version}</p>
              <p className="text-sm text-muted-foreground">{new Date(updateInfo.date).toLocaleDateString()}</p>
            </div>
          </div>
          <div className="max-h-64 overflow-y-auto rounded-md bg-muted p-4">
            <p className="mb-2 text-sm text-muted-foreground">What's New</p>
            <p className="whitespace-pre-wrap text-sm">{updateInfo.notes}</p>
          </div>
          {isDownloading && !downloadComplete && (
            <div className="flex flex-col gap-2">
              <div className="flex items-center justify-between text-sm text-muted-foreground">
                <span>Downloading...</span>
                <span>{downloadProgress}%</span>
              </div>
              <div className="h-2 overflow-hidden rounded-full bg-muted">
                <div
                  className="h-full rounded-full bg-primary transition-all duration-300"
                  style={{ width: `${downloadProgress}%` }}
                />
              </div>
            </div>
          )}
          {error && (
            <div className="rounded-md border border-red-500/20 bg-red-500/10 p-3">
              <p className="text-sm text-destructive-text">{error}</p>
            </div>
          )}
        </div>
        <div className="flex justify-end gap-3 border-t border-border p-4">
          <Button variant="ghost" onClick={close}>
            Later
          </Button>
          {downloadComplete ? (
            <Button onClick={() => void installUpdate()}>
              <RefreshCw />
              Install &amp; Restart
            </Button>
          ) : downloadError !== null && !isDownloading ? (
            <Button disabled={isChecking} onClick={() => void retryDownload()}>
              <RefreshCw />
              Retry
            </Button>
          ) : (
            <Button disabled>
              <Loader2 className="animate-spin" />
              Downloading...
            </Button>
          )}
        </div>
      </div>
    </div>,
    document.body,
  );
}
