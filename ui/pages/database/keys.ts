// Keyboard moves in the record table: which row a key leads to from row `index` of `count`.

/** The row index a key moves to, "open" for Enter and Space, or null for keys the table leaves alone. */
export function rowKeyTarget(key: string, index: number, count: number, pageRows: number): number | "open" | null {
  if (count === 0) return null;
  const last = count - 1;
  const clamp = (i: number) => Math.min(last, Math.max(0, i));
  switch (key) {
    case "Enter":
    case " ":
      return "open";
    case "ArrowDown":
      return clamp(index + 1);
    case "ArrowUp":
      return clamp(index - 1);
    case "Home":
      return 0;
    case "End":
      return last;
    case "PageDown":
      return clamp(index + pageRows);
    case "PageUp":
      return clamp(index - pageRows);
    default:
      return null;
  }
}
