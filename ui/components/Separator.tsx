import type { ComponentProps } from "react";

import { cn } from "./cn";

export interface SeparatorProps extends ComponentProps<"div"> {
  orientation?: "horizontal" | "vertical";
  decorative?: boolean;
}

export function Separator({ orientation = "horizontal", decorative = true, className, ...props }: SeparatorProps) {
  const a11y = decorative
    ? { "aria-hidden": true as const }
    : { role: "separator", "aria-orientation": orientation };
  return (
    <div
      {...a11y}
      className={cn("shrink-0 bg-border", orientation === "horizontal" ? "h-px w-full" : "h-full w-px", className)}
      {...props}
    />
  );
}
