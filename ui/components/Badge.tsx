import type { ComponentProps } from "react";

import { cn } from "./cn";

export type BadgeVariant = "default" | "secondary" | "destructive" | "outline" | "success" | "warning";

const VARIANTS: Record<BadgeVariant, string> = {
  default: "border-transparent bg-primary text-primary-foreground shadow-sm hover:bg-primary/80",
  secondary: "border-transparent bg-secondary text-secondary-foreground hover:bg-secondary/80",
  destructive: "border-transparent bg-destructive text-destructive-foreground shadow-sm hover:bg-destructive/80",
  outline: "border-border text-foreground",
  success: "border-transparent bg-success/20 text-success-text",
  warning: "border-transparent bg-warning/20 text-warning-text",
};

export interface BadgeProps extends ComponentProps<"div"> {
  variant?: BadgeVariant;
}

export function Badge({ variant = "default", className, ...props }: BadgeProps) {
  return (
    <div
      className={cn(
        "inline-flex items-center rounded-md border px-2.5 py-0.5 text-xs font-semibold transition-colors",
        VARIANTS[variant],
        className,
      )}
      {...props}
    />
  );
}
