/**
 * The text to show for a rejection: the rejection itself when it is text (every core rejection is), else
 * an error object's message, else the operation's fixed `fallback`.
 *
 *   catch (e) { setError(errorText(e, "Failed to load records")); }
 */
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === "string") return error;
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    const message = (error as { message: string }).message;
    if (message) return message;
  }
  return fallback;
}
