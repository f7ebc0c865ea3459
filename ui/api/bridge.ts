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

/**
 * Calls one command (or a framework-service operation, "plugin:<service>|<operation>").
 * Resolves with the command's JSON value (bytes for file contents) or rejects with its one error text.
 */
export async function invoke<T = unknown>(
  command: string,
  args: InvokeArgs | ArrayBuffer | Uint8Array = {},
  options: InvokeOptions = {},
): Promise<T> {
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
