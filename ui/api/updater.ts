/**
 * The updater and process services as the update provider uses them. `check()` answers an `Update` handle or
 * null; `Update.download` reports the core's progress events in order ("Started", "Progress", "Finished") and
 * resolves once the package is downloaded and verified; `Update.install` replaces the executable; `relaunch`
 * restarts the application.
 */
import { invoke, listen } from "./bridge";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** What the core answers for a found update. */
export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: unknown;
}

const DOWNLOAD_EVENT = "updater-download";

export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string;
  readonly body?: string;
  readonly rawJson: unknown;
  private downloaded = false;

  constructor(m: UpdateMetadata) {
    this.rid = m.rid;
    this.currentVersion = m.currentVersion;
    this.version = m.version;
    this.date = m.date ?? undefined;
    this.body = m.body ?? undefined;
    this.rawJson = m.rawJson;
  }

  async download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    let finished = false;
    // The core sends "Finished" once the package has verified and can be installed.
    const deliver = (e: DownloadEvent) => {
      if (finished) return;
      if (e.event === "Finished") finished = this.downloaded = true;
      onEvent?.(e);
    };
    const unlisten = await listen<DownloadEvent & { rid?: number }>(DOWNLOAD_EVENT, (payload) => {
      if (payload?.rid !== this.rid) return;
      const { rid: _rid, ...event } = payload;
      deliver(event as DownloadEvent);
    });
    try {
      await invoke("plugin:updater|download", { rid: this.rid });
      // The core answers only after its "Finished"; the answer may still overtake that event.
      deliver({ event: "Finished" });
    } finally {
      unlisten();
    }
  }

  async install(): Promise<void> {
    if (!this.downloaded) throw "Update.install called before Update.download";
    await invoke("plugin:updater|install", { rid: this.rid });
  }
}

export async function check(): Promise<Update | null> {
  const found = await invoke<UpdateMetadata | null>("plugin:updater|check", {});
  return found ? new Update(found) : null;
}

export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart", {});
}
