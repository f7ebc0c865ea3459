/** Placeholder card of the settings page. */
export function AccountCard() {
  return null;
}
