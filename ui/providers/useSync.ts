import { useContext } from "react";

import { SyncContext, type SyncContextValue } from "./SyncProvider";

export function useSync(): SyncContextValue {
  const value = useContext(SyncContext);
  if (!value) throw new Error("useSync must be used within a SyncProvider");
  return value;
}
