import { twMerge } from "tailwind-merge";

/** Joins class lists; on conflicting utilities the later one wins, so a caller's classes beat a primitive's own. */
export function cn(...classes: (string | false | null | undefined)[]): string {
  return twMerge(classes.filter(Boolean).join(" "));
}
