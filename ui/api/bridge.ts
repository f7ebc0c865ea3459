// The bridge to the core: one call is a POST of its arguments to /__ipc/<command> on the page's own origin,
// so the same code serves the desktop window and the loopback host. The loopback host's access token comes
// from the first page address (?token=) and is kept in sessionStorage for route changes and reloads.

const TOKEN_KEY = "velnor.ipcToken";

function readToken(): string | null {
  if (typeof window === "undefined") return null;
  const url = new URL(window.location.href);
  const fromUrl = url.searchParams.get("token");
  if (fromUrl) {
    window.sessionStorage.setItem(TOKEN_KEY, fromUrl);
    url.searchParams.delete("token");
    window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    return fromUrl;
  }
  return window.sessionStorage.getItem(TOKEN_KEY);
}

let token: string | null = readToken();

/** Reads the token again from the current address or sessionStorage (tests, or a page that changed it). */
export function refreshToken(): void {
  token = readToken();
}

export type InvokeArgs = Record<string, unknown>;

export interface InvokeOptions {
  /** With a bytes payload: the other arguments, sent as a JSON object in X-Velnor-Args. */
  args?: InvokeArgs;
}

// Header values must be ISO-8859-1: escape everything else as \uXXXX, which the JSON reader decodes.
function asciiJson(value: unknown): string {
  return JSON.stringify(value).replace(/[\u007f-\uffff]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}

// The loopback host has no native dialog: its page (holding the run's token) is the user. The bridge asks
// with the browser's own boxes and reports a chosen path to the core with the key `picked`, so the core adds
// it to the file-system scope exactly as a native pick would. The desktop host shows native dialogs instead.
function inLoopbackHost(): boolean {
  return typeof window !== "undefined" && window.location.protocol !== "velnor:";
}

type DialogArgs = { options?: { title?: string; defaultPath?: string; directory?: boolean; multiple?: boolean } };
type MessageArgs = { message?: string; title?: string };

async function pageDialog(command: string, args: InvokeArgs): Promise<{ answered: boolean; value?: unknown }> {
  const op = command.slice("plugin:dialog|".length);
  if (op === "open" || op === "save") {
    const o = (args as DialogArgs).options ?? {};
    const question =
      o.title ?? (op === "save" ? "Path to save to" : o.directory ? "Path of the folder" : "Path of the file");
    const path = window.prompt(question, o.defaultPath ?? "");
    if (path === null || path.trim() === "") return { answered: true, value: null };
    return { answered: false, value: { ...args, picked: o.multiple ? [path.trim()] : path.trim() } };
  }
  const m = args as MessageArgs;
  const text = m.title ? `${m.title}\n\n${m.message ?? ""}` : (m.message ?? "");
  if (op === "ask" || op === "confirm") return { answered: true, value: window.confirm(text) };
  if (op === "message") {
    window.alert(text);
    return { answered: true, value: null };
  }
  return { answered: false };
}

/**
 * Calls one command (or a framework-service operation, "plugin:<service>|<operation>").
 * Resolves with the command's JSON value (bytes for file contents) or rejects with its one error text.
 */
export async function invoke<T = unknown>(
  command: string,
  args: InvokeArgs | ArrayBuffer | Uint8Array = {},
  options: InvokeOptions = {},
): Promise<T> {
  if (command.startsWith("plugin:dialog|") && inLoopbackHost() && !(args instanceof ArrayBuffer || ArrayBuffer.isView(args))) {
    const handled = await pageDialog(command, args);
    if (handled.answered) return handled.value as T;
    if (handled.value !== undefined) args = handled.value as InvokeArgs;
  }
  const headers: Record<string, string> = {};
  if (token) headers["X-Velnor-Token"] = token;
  let body: ArrayBuffer | string;
  if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
    headers["Content-Type"] = "application/octet-stream";
    if (options.args) headers["X-Velnor-Args"] = asciiJson(options.args);
    // An ArrayBuffer, never a Blob: the desktop web view cannot read a Blob request body.
    body = args instanceof ArrayBuffer ? args : (args.slice().buffer as ArrayBuffer);
  } else {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(args ?? {});
  }

  let response: Response;
  try {
    response = await fetch("/__ipc/" + encodeURIComponent(command), { method: "POST", headers, body });
  } catch (e) {
    throw `IPC call ${command} failed: ${e instanceof Error ? e.message : String(e)}`;
  }

  const type = response.headers.get("Content-Type") ?? "";
  if (response.ok) {
    if (type.startsWith("application/octet-stream")) return new Uint8Array(await response.arrayBuffer()) as T;
    return (await response.json()) as T;
  }
  let error: unknown;
  try {
    error = await response.json();
  } catch {
    throw `IPC call ${command} was refused (status ${response.status})`;
  }
  throw typeof error === "string" ? error : JSON.stringify(error);
}
