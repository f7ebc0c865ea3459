import type { ReactNode } from "react";

/** Placeholder in the start-up nesting: renders its children. */
export function AuthProvider({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}
