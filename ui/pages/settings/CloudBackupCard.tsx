/** Placeholder card of the settings page. */
export function CloudBackupCard() {
  return null;
}
