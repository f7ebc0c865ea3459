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
  return typeof window !== "undefined" && !inDesktopWindow();
}

/** Whether the page is shown in the desktop window (not a browser on the loopback host). */
export function inDesktopWindow(): boolean {
  return typeof window !== "undefined" && window.location.protocol === "velnor:";
}

type DialogArgs = { options?: { title?: string; defaultPath?: string; directory?: boolean; multiple?: boolean } };
type MessageArgs = { message?: string; title?: string };

async function pageDialog(command: string, args: InvokeArgs): Promise<{ answered: boolean; value?: unknown }> {
  const op = command.slice("plugin:dialog|".length);
  if (op === "open" || op === "save") {
    const o = (args as DialogArgs).options ?? {};
    let question =
      o.title ?? (op === "save" ? "Path to save to" : o.directory ? "Path of the folder" : "Path of the file");
    // The core saves a bare file name (the pages' default names are bare) in its default folder; say which.
    if (op === "save") {
      const folder = await invoke<string>(command, { ...args, defaultFolder: true });
      question += `\n\nA file name alone is saved in ${folder}`;
    }
    const answer = window.prompt(question, o.defaultPath ?? "");
    // A multiple-file dialog takes one path a line; any other dialog takes the whole answer as one path.
    const paths = (o.multiple && op === "open" ? (answer ?? "").split(/\r?\n/) : [answer ?? ""])
      .map((p) => p.trim())
      .filter((p) => p !== "");
    if (paths.length === 0) return { answered: true, value: null };
    // As a native save dialog does, ask before replacing a file; no answer is no pick.
    if (op === "save") {
      const target = await invoke<{ path: string; exists: boolean }>(command, { ...args, exists: paths[0] });
      const name = target.path.slice(target.path.lastIndexOf("/") + 1);
      if (target.exists && !window.confirm(`${name} already exists. Replace it?`)) return { answered: true, value: null };
    }
    return { answered: false, value: { ...args, picked: o.multiple && op === "open" ? paths : paths[0] } };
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
  if (
    command.startsWith("plugin:dialog|") &&
    inLoopbackHost() &&
    !(args instanceof ArrayBuffer || ArrayBuffer.isView(args)) &&
    !("defaultFolder" in args) &&
    !("exists" in args)
  ) {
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

export type EventHandler<T = unknown> = (payload: T) => void;
export type Unlisten = () => void;

// Loopback host: one event stream for the page, opened with the first listener and closed with the last.
// Each core event arrives as an SSE frame named after the event with the JSON payload as its data.
let stream: { source: EventSource; ready: Promise<void>; listeners: number } | null = null;

function openStream(): NonNullable<typeof stream> {
  if (stream) return stream;
  const source = new EventSource("/__events" + (token ? "?token=" + encodeURIComponent(token) : ""));
  const ready = new Promise<void>((resolve) => {
    source.addEventListener("open", () => resolve(), { once: true });
    // A stream that cannot open (a stopped core) resolves too: the listener then simply hears nothing.
    source.addEventListener("error", () => resolve(), { once: true });
  });
  stream = { source, ready, listeners: 0 };
  return stream;
}

function parsePayload(data: string): unknown {
  if (data === "") return null;
  try {
    return JSON.parse(data);
  } catch {
    return data;
  }
}

/**
 * Calls `handler` with the payload of every core event named `event` until the answered function is called.
 * Resolves once the listener is in place, so an event that a command emits after that reaches it.
 */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  if (!inLoopbackHost()) {
    // The desktop host dispatches every core event on the window as "velnor-event" {event, payload}.
    const onEvent = (e: Event) => {
      const detail = (e as CustomEvent<{ event: string; payload: unknown }>).detail;
      if (detail?.event === event) handler(detail.payload as T);
    };
    window.addEventListener("velnor-event", onEvent);
    return () => window.removeEventListener("velnor-event", onEvent);
  }
  const s = openStream();
  s.listeners += 1;
  const onMessage = (e: MessageEvent<string>) => handler(parsePayload(e.data) as T);
  s.source.addEventListener(event, onMessage as EventListener);
  await s.ready;
  let done = false;
  return () => {
    if (done) return;
    done = true;
    s.source.removeEventListener(event, onMessage as EventListener);
    s.listeners -= 1;
    if (s.listeners === 0 && stream === s) {
      s.source.close();
      stream = null;
    }
  };
}

/** `listen` for an effect: answers the effect's cleanup, which also ends a listen still on its way. */
export function listenInEffect<T = unknown>(event: string, handler: EventHandler<T>): () => void {
  let stop: Unlisten | null = null;
  let live = true;
  void listen<T>(event, handler).then((unlisten) => {
    if (live) stop = unlisten;
    else unlisten();
  });
  return () => {
    live = false;
    stop?.();
  };
}
