import type { ReactNode } from "react";

/** Placeholder in the start-up nesting: renders its children. */
export function SyncProvider({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}
