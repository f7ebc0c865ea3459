import type { ReactNode } from "react";
import { AlertCircle, AlertTriangle, CheckCircle2 } from "lucide-react";

import { cn } from "../../components";

export type BannerKind = "error" | "success" | "warning";

const LOOK: Record<BannerKind, { className: string; icon: typeof AlertCircle }> = {
  error: { className: "bg-destructive/10 text-destructive-text", icon: AlertCircle },
  success: { className: "bg-green-500/10 text-success-text", icon: CheckCircle2 },
  // A destructive warning: its icon stands at the first line of a longer text.
  warning: { className: "items-start bg-destructive/10 text-destructive-text", icon: AlertTriangle },
};

/** A tinted message row: an error, a success, or a warning before a destructive step. */
export function Banner({ kind, children }: { kind: BannerKind; children: ReactNode }) {
  const { className, icon: Icon } = LOOK[kind];
  return (
    <div role={kind === "success" ? "status" : "alert"} data-banner={kind} className={cn("flex items-center gap-2 rounded-md p-3 text-sm", className)}>
      <Icon className={cn("size-4 shrink-0", kind === "warning" && "mt-0.5")} />
      <span>{children}</span>
    </div>
  );
}
