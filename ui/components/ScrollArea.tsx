import type { ComponentProps } from "react";

import { cn } from "./cn";

export function ScrollArea({ className, ...props }: ComponentProps<"div">) {
  return <div className={cn("relative overflow-auto", className)} {...props} />;
}
