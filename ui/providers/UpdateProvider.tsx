import type { ReactNode } from "react";

/** Placeholder in the start-up nesting: renders its children. */
export function UpdateProvider({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}
