import type { ComponentProps } from "react";

import { cn } from "./cn";

/** Dimmed while the control just before it (a `peer`, as `Input` is) is disabled. */
export function Label({ className, ...props }: ComponentProps<"label">) {
  return (
    <label
      className={cn(
        "text-sm font-medium leading-none peer-disabled:cursor-not-allowed peer-disabled:opacity-70",
        className,
      )}
      {...props}
    />
  );
}
