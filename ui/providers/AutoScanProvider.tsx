import type { ReactNode } from "react";

/** Placeholder in the start-up nesting: renders its children. */
export function AutoScanProvider({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}
