/** The sidebar's update button between the navigation and the footer; placeholder that shows nothing yet. */
export function UpdateButton() {
  return null;
}

/** The mark after the version in the sidebar footer; placeholder that shows nothing yet. */
export function UpdateMark() {
  return null;
}
