// The PortaCount side of the import page: the forms shown when a CSV command rejects, and the rules of
// the preview table.
import type { CsvImportResult, CsvPreview } from "../../api/types";

export function previewFailure(error: string): CsvPreview {
  return { success: false, message: error, format: "Unknown", total_rows: 0, preview_records: [], headers: [] };
}

export function importFailure(error: string): CsvImportResult {
  return { success: false, message: error, total_rows: 0, imported: 0, duplicates: 0, errors: 1, error_details: [error] };
}

/** Only "PASS" is a success badge; "FAIL", any other text and the empty cell are destructive. */
export function resultBadge(overallPass: string): "success" | "destructive" {
  return overallPass === "PASS" ? "success" : "destructive";
}

/** The CSV dialog's answer: one path, or nothing (a list counts as nothing). */
export function pickedCsv(answer: unknown): string | null {
  return typeof answer === "string" ? answer : null;
}
