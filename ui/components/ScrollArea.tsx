import type { ComponentProps } from "react";

import { cn } from "./cn";

/**
 * A block that scrolls its overflow. It is in the tab order (the arrow keys then scroll it), so content without
 * focusable parts can be read from the keyboard; a list of focusable rows passes tabIndex -1.
 */
export function ScrollArea({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      tabIndex={0}
      className={cn("relative overflow-auto focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset", className)}
      {...props}
    />
  );
}
