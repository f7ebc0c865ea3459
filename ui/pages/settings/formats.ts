const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

function plural(n: number, unit: string): string {
  return `${n} ${unit}${n === 1 ? "" : "s"} ago`;
}

/** "Just now", "{n} minutes ago" ... up to six days, then the date alone. */
export function relativeTime(value: string | null | undefined, now: number = Date.now()): string {
  if (!value) return "Never";
  const at = new Date(value);
  const elapsed = now - at.getTime();
  const minutes = Math.floor(elapsed / MINUTE);
  const hours = Math.floor(elapsed / HOUR);
  const days = Math.floor(elapsed / DAY);
  if (minutes < 1) return "Just now";
  if (minutes < 60) return plural(minutes, "minute");
  if (hours < 24) return plural(hours, "hour");
  if (days < 7) return plural(days, "day");
  return at.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

/** The Sync card's line while a sync runs: "Syncing N of M" while it pushes, the changes received while it pulls. */
export function syncProgressText(progress: { phase: string; done: number; total: number | null } | null): string {
  if (!progress) return "Syncing...";
  if (progress.phase === "push" && progress.total !== null) return `Syncing ${progress.done} of ${progress.total}`;
  return `Syncing: ${progress.done} changes received`;
}

const UNITS = ["Bytes", "KB", "MB", "GB"];

/** Bytes in the largest unit up to GB, two decimals at most. */
export function formatFileSize(size: number): string {
  if (size <= 0) return "0 Bytes";
  const i = Math.min(Math.floor(Math.log(size) / Math.log(1024)), UNITS.length - 1);
  const number = Math.round((size / 1024 ** i) * 100) / 100;
  return `${number} ${UNITS[i]}`;
}

/** A backup's date and time; the month as a short name (the card) or in full (the restore dialog). */
export function formatDateTime(value: string, month: "short" | "long" = "short"): string {
  return new Date(value).toLocaleString(undefined, {
    year: "numeric",
    month,
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}
