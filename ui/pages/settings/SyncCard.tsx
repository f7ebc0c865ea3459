/** Placeholder card of the settings page. */
export function SyncCard() {
  return null;
}
