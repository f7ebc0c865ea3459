import { useEffect, useRef, useState } from "react";
import { CheckCircle2, Download, Loader2, X } from "lucide-react";

import { api } from "../../api/api";
import { errorText } from "../../api/errors";
import type { BackupInfo, RestoreResult } from "../../api/types";
import { Button, Dialog, DialogContent, cn } from "../../components";
import { Banner } from "./Banner";
import { formatDateTime } from "./formats";
import { announceRecordsChanged } from "../../shell/recordsChanged";

type Mode = "merge" | "replace";
type Step = "confirm" | "restoring" | "complete";

const RESET_AFTER_CLOSE_MS = 200;

export interface RestoreBackupDialogProps {
  isOpen: boolean;
  onClose: () => void;
  backup: BackupInfo;
  onComplete: () => void;
}

/** Restores one cloud backup, merged into the current records or replacing them all. */
export function RestoreBackupDialog({ isOpen, onClose, backup, onComplete }: RestoreBackupDialogProps) {
  const [mode, setMode] = useState<Mode>("merge");
  const [step, setStep] = useState<Step>("confirm");
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<RestoreResult | null>(null);
  const resetTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(resetTimer.current), []);

  const close = () => {
    if (step === "restoring") return;
    if (step === "complete") onComplete();
    onClose();
    clearTimeout(resetTimer.current);
    resetTimer.current = setTimeout(() => {
      setMode("merge");
      setStep("confirm");
      setError(null);
      setResult(null);
    }, RESET_AFTER_CLOSE_MS);
  };

  const restore = async () => {
    setStep("restoring");
    setError(null);
    try {
      const document = await api.downloadBackup(backup.id);
      setResult(await api.restoreBackup(document, mode === "merge"));
      announceRecordsChanged();
      setStep("complete");
    } catch (e) {
      console.error("Restore failed:", e);
      setError(errorText(e, "Restore failed"));
      setStep("confirm");
    }
  };

  return (
    <Dialog open={isOpen} onOpenChange={(open) => !open && close()}>
      <DialogContent className="max-w-md bg-card" aria-labelledby="restore-title" data-dialog="restore">
        <div className="mb-4 flex items-center justify-between">
          <h2 id="restore-title" className="flex items-center gap-2 text-lg font-semibold">
            <Download className="size-5" />
            Restore Backup
          </h2>
          {step !== "restoring" && (
            <button type="button" aria-label="Close" className="rounded p-1 hover:bg-accent" onClick={close}>
              <X className="size-4" />
            </button>
          )}
        </div>

        {step === "confirm" && (
          <div className="flex flex-col gap-4">
            <p className="text-sm text-muted-foreground">
              Restore from backup created on {formatDateTime(backup.created_at, "long")}
            </p>
            {error && <Banner kind="error">{error}</Banner>}
            <p className="text-sm text-muted-foreground">
              This backup contains <strong>{backup.record_count} records</strong>. Choose how to restore:
            </p>
            <div className="flex flex-col gap-3">
              <Choice
                chosen={mode === "merge"}
                tone="primary"
                title="Merge with existing data"
                line="Add backup records to your current database. Duplicate records will be skipped."
                onChoose={() => setMode("merge")}
              />
              <Choice
                chosen={mode === "replace"}
                tone="destructive"
                title="Replace all data"
                line="Delete all current records and restore only the backup data."
                onChoose={() => setMode("replace")}
              />
            </div>
            {mode === "replace" && (
              <Banner kind="warning">
                Warning: This will permanently delete all current records. This action cannot be undone.
              </Banner>
            )}
            <div className="flex gap-2">
              <Button variant="outline" onClick={close}>Cancel</Button>
              <Button className="flex-1" variant={mode === "replace" ? "destructive" : "default"} onClick={() => void restore()}>
                {mode === "replace" ? "Replace All Data" : "Merge Data"}
              </Button>
            </div>
          </div>
        )}

        {step === "restoring" && (
          <div className="flex flex-col items-center gap-4 py-8 text-center">
            <Loader2 className="size-12 animate-spin text-primary" />
            <div>
              <p className="font-medium">Restoring backup...</p>
              <p className="text-sm text-muted-foreground">{mode === "merge" ? "Merging records" : "Replacing all records"}</p>
            </div>
          </div>
        )}

        {step === "complete" && result && (
          <div className="flex flex-col items-center gap-4 py-6 text-center">
            <div className="flex size-12 items-center justify-center rounded-full bg-green-500/10">
              <CheckCircle2 className="size-8 text-success-text" />
            </div>
            <p className="text-lg font-medium">Restore Complete!</p>
            <div className="flex flex-col gap-1 text-sm text-muted-foreground" data-restore-result="">
              <p><strong>{result.restored_count}</strong> records restored</p>
              {result.skipped_count > 0 && <p><strong>{result.skipped_count}</strong> duplicates skipped</p>}
            </div>
            <Button className="w-full" onClick={close}>Done</Button>
          </div>
        )}
      </DialogContent>
    </Dialog>
  );
}

interface ChoiceProps {
  chosen: boolean;
  tone: "primary" | "destructive";
  title: string;
  line: string;
  onChoose: () => void;
}

const TONES = {
  primary: { chosen: "border-primary bg-primary/5", other: "hover:border-primary/50", ring: "border-primary", dot: "bg-primary", title: "" },
  destructive: {
    chosen: "border-destructive-text bg-destructive/5",
    other: "hover:border-destructive-text/50",
    ring: "border-destructive-text",
    dot: "bg-destructive-text",
    title: "text-destructive-text",
  },
};

function Choice({ chosen, tone, title, line, onChoose }: ChoiceProps) {
  const look = TONES[tone];
  return (
    <button
      type="button"
      aria-pressed={chosen}
      onClick={onChoose}
      className={cn("w-full rounded-lg border-2 p-4 text-left transition-colors", chosen ? look.chosen : cn("border-border", look.other))}
    >
      <div className="flex items-start gap-3">
        <span className={cn("mt-0.5 flex size-5 shrink-0 items-center justify-center rounded-full border-2", look.ring)}>
          {chosen && <span className={cn("size-2.5 rounded-full", look.dot)} />}
        </span>
        <span className="flex flex-col gap-1">
          <span className={cn("font-medium", look.title)}>{title}</span>
          <span className="text-sm text-muted-foreground">{line}</span>
        </span>
      </div>
    </button>
  );
}
