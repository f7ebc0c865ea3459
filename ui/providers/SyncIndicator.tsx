/** The sync state in the sidebar footer's right end; placeholder that shows nothing yet. */
export function SyncIndicator() {
  return null;
}
