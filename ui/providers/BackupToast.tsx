import { AlertCircle, CheckCircle2, X } from "lucide-react";

import { cn } from "../components/cn";

export type BackupToastType = "success" | "warning" | "error";

export interface BackupToastProps {
  type: BackupToastType;
  title: string;
  message: string;
  onDismiss: () => void;
}

const LOOK: Record<BackupToastType, { icon: typeof CheckCircle2; icon_class: string; circle: string }> = {
  success: { icon: CheckCircle2, icon_class: "text-success-text", circle: "bg-green-500/10" },
  warning: { icon: AlertCircle, icon_class: "text-warning-text", circle: "bg-yellow-500/10" },
  error: { icon: AlertCircle, icon_class: "text-destructive-text", circle: "bg-red-500/10" },
};

/** The scheduled backup's outcome, in the window's bottom right corner. */
export function BackupToast({ type, title, message, onDismiss }: BackupToastProps) {
  const { icon: Icon, icon_class, circle } = LOOK[type];
  return (
    <div role="status" data-toast="backup" className="fixed bottom-4 right-4 z-50 max-w-sm">
      <div className="flex items-start gap-3 rounded-lg border border-border bg-card p-4 text-card-foreground shadow-lg">
        <div className={cn("flex size-10 shrink-0 items-center justify-center rounded-full", circle)}>
          <Icon className={cn("size-5", icon_class)} />
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex items-start justify-between gap-2">
            <p className="text-sm font-medium">{title}</p>
            <button
              type="button"
              aria-label="Close"
              onClick={() => onDismiss()}
              className="-mr-1 -mt-1 rounded p-1 text-muted-foreground hover:bg-accent"
            >
              <X className="size-4" />
            </button>
          </div>
          <p className="mt-1 text-sm text-muted-foreground">{message}</p>
        </div>
      </div>
    </div>
  );
}
