import type { ComponentProps } from "react";

import { cn } from "./cn";

/** The fill width in percent: value ÷ max × 100, held between 0 and 100. */
export function progressPercent(value: number, max: number): number {
  const percent = (value / max) * 100;
  if (Number.isNaN(percent)) return 0;
  return Math.min(100, Math.max(0, percent));
}

export interface ProgressProps extends ComponentProps<"div"> {
  value?: number;
  max?: number;
}

export function Progress({ value = 0, max = 100, className, ...props }: ProgressProps) {
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={max}
      aria-valuenow={value}
      className={cn("relative h-2 w-full overflow-hidden rounded-full bg-primary/20", className)}
      {...props}
    >
      <div
        className="h-full bg-primary transition-[width] duration-200 ease-out"
        style={{ width: `${progressPercent(value, max)}%` }}
      />
    </div>
  );
}
