/** Placeholder card of the settings page; shows the application version it is given. */
export function UpdatesCard(_props: { version: string }) {
  return null;
}
