import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Call = { url: string; init: RequestInit };

function reply(status: number, body: BodyInit | null, type: string | null): Response {
  const headers = new Headers();
  if (type) headers.set("Content-Type", type);
  return new Response(body, { status, headers });
}

async function loadBridge(address: string) {
  window.history.replaceState(null, "", address);
  vi.resetModules();
  return import("./bridge");
}

describe("invoke", () => {
  let calls: Call[];
  let next: () => Response;

  beforeEach(() => {
    calls = [];
    next = () => reply(200, "null", "application/json");
    window.sessionStorage.clear();
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return next();
    });
  });

  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("takes the token from the first address, keeps it for the session and clears it from the address", async () => {
    const { invoke } = await loadBridge("/import?token=abc123&x=1");
    expect(window.location.search).toBe("?x=1");
    expect(window.sessionStorage.getItem("velnor.ipcToken")).toBe("abc123");
    await invoke("get_record_count");
    expect(calls[0].url).toBe("/__ipc/get_record_count");
    expect(calls[0].init.method).toBe("POST");
    expect((calls[0].init.headers as Record<string, string>)["X-Velnor-Token"]).toBe("abc123");
    expect(calls[0].init.body).toBe("{}");

    // A reload without the query keeps the token.
    const again = await loadBridge("/database");
    await again.invoke("get_records", { page: 1, pageSize: 10 });
    expect((calls[1].init.headers as Record<string, string>)["X-Velnor-Token"]).toBe("abc123");
    expect(calls[1].init.body).toBe('{"page":1,"pageSize":10}');
  });

  it("sends no token header where there is none (the desktop window)", async () => {
    const { invoke } = await loadBridge("/");
    await invoke("load_settings");
    expect((calls[0].init.headers as Record<string, string>)["X-Velnor-Token"]).toBeUndefined();
  });

  it("resolves with the value and rejects with the one error text", async () => {
    const { invoke } = await loadBridge("/?token=t");
    next = () => reply(200, '{"total":3}', "application/json");
    await expect(invoke("get_statistics")).resolves.toEqual({ total: 3 });
    next = () => reply(400, '"Command nope not found"', "application/json");
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
    next = () => reply(403, null, null);
    await expect(invoke("get_statistics")).rejects.toBe("IPC call get_statistics was refused (status 403)");
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(invoke("get_statistics")).rejects.toBe("IPC call get_statistics failed: Failed to fetch");
  });

  it("carries bytes both ways with the other arguments in a header", async () => {
    const { invoke } = await loadBridge("/?token=t");
    next = () => reply(200, new Uint8Array([1, 2, 255]), "application/octet-stream");
    const out = await invoke<Uint8Array>("plugin:fs|write_file", new Uint8Array([9, 8]), { args: { path: "/tmp/café.pdf" } });
    expect(Array.from(out)).toEqual([1, 2, 255]);
    expect(calls[0].url).toBe("/__ipc/plugin%3Afs%7Cwrite_file");
    const headers = calls[0].init.headers as Record<string, string>;
    expect(headers["Content-Type"]).toBe("application/octet-stream");
    expect(headers["X-Velnor-Args"]).toBe('{"path":"/tmp/caf\\u00e9.pdf"}');
    expect(calls[0].init.body).toBeInstanceOf(ArrayBuffer);
    expect(Array.from(new Uint8Array(calls[0].init.body as ArrayBuffer))).toEqual([9, 8]);
  });

  it("answers dialogs in the page of the loopback host and reports a chosen path as picked", async () => {
    const { invoke } = await loadBridge("/?token=t");
    const prompt = vi.fn(() => "/home/u/report.pdf");
    vi.stubGlobal("prompt", prompt);
    next = () => reply(200, '"/home/u/report.pdf"', "application/json");
    await invoke("plugin:dialog|open", { options: { title: "Open PDF", filters: [{ name: "PDF Files", extensions: ["pdf"] }] } });
    expect(prompt).toHaveBeenCalledWith("Open PDF", "");
    expect(JSON.parse(calls[0].init.body as string)).toEqual({
      options: { title: "Open PDF", filters: [{ name: "PDF Files", extensions: ["pdf"] }] },
      picked: "/home/u/report.pdf",
    });

    // Cancelling answers null without a call; a question is the browser's confirm and reaches no core.
    vi.stubGlobal("prompt", () => null);
    await expect(invoke("plugin:dialog|open", { options: {} })).resolves.toBeNull();
    vi.stubGlobal("confirm", () => true);
    await expect(invoke("plugin:dialog|ask", { message: "Delete?", title: "Confirm Delete", kind: "warning" })).resolves.toBe(true);
    expect(calls).toHaveLength(1);
  });

  it("names the core's default folder in the save prompt and sends a bare name as it was typed", async () => {
    const { invoke } = await loadBridge("/?token=t");
    const cases: [string | null, unknown][] = [
      ["fit_tests.csv", "fit_tests.csv"],
      [" /srv/out.csv ", "/srv/out.csv"],
      [null, null],
    ];
    for (const [typed, picked] of cases) {
      const prompt = vi.fn(() => typed);
      vi.stubGlobal("prompt", prompt);
      calls = [];
      let n = 0;
      const answers = ['"/home/u/Documents"', JSON.stringify({ path: "/x", exists: false }), '"/x"'];
      next = () => reply(200, answers[Math.min(n++, 2)], "application/json");
      await invoke("plugin:dialog|save", { options: { title: "Save CSV", defaultPath: "fit_tests.csv" } });
      expect(prompt).toHaveBeenCalledWith("Save CSV\n\nA file name alone is saved in /home/u/Documents", "fit_tests.csv");
      expect(JSON.parse(calls[0].init.body as string)).toEqual({
        options: { title: "Save CSV", defaultPath: "fit_tests.csv" },
        defaultFolder: true,
      });
      if (picked === null) expect(calls).toHaveLength(1);
      else expect(JSON.parse(calls[2].init.body as string).picked).toEqual(picked);
    }
  });

  it("asks before a save pick replaces an existing file, and picks nothing without a yes", async () => {
    const { invoke } = await loadBridge("/?token=t");
    const cases: [boolean, boolean | null, unknown][] = [
      [false, null, "/srv/out.csv"],
      [true, true, "/srv/out.csv"],
      [true, false, null],
    ];
    for (const [exists, yes, result] of cases) {
      vi.stubGlobal("prompt", () => "/srv/out.csv");
      const confirm = vi.fn(() => yes);
      vi.stubGlobal("confirm", confirm);
      calls = [];
      const answers = ['"/home/u"', JSON.stringify({ path: "/srv/out.csv", exists }), '"/srv/out.csv"'];
      next = () => reply(200, answers.shift()!, "application/json");
      await expect(invoke("plugin:dialog|save", { options: { defaultPath: "out.csv" } })).resolves.toEqual(result);
      expect(JSON.parse(calls[1].init.body as string)).toEqual({ options: { defaultPath: "out.csv" }, exists: "/srv/out.csv" });
      if (exists) expect(confirm).toHaveBeenCalledWith("out.csv already exists. Replace it?");
      else expect(confirm).not.toHaveBeenCalled();
      // Declined: the pick is never reported, so the core grants no write.
      expect(calls).toHaveLength(result === null ? 2 : 3);
    }
  });

  it("reads one path a line from the prompt of a multiple-file dialog", async () => {
    const { invoke } = await loadBridge("/?token=t");
    const cases: [string | null, boolean, unknown][] = [
      ["/a/one.pdf\n /a/two.pdf \r\n\n/a/three.pdf\n", true, ["/a/one.pdf", "/a/two.pdf", "/a/three.pdf"]],
      ["/a/only.pdf", true, ["/a/only.pdf"]],
      [" /a/one.pdf ", false, "/a/one.pdf"],
    ];
    for (const [answer, multiple, picked] of cases) {
      vi.stubGlobal("prompt", () => answer);
      calls = [];
      await invoke("plugin:dialog|open", { options: { multiple } });
      expect(JSON.parse(calls[0].init.body as string).picked).toEqual(picked);
    }
    for (const blank of [null, "", " \n \n"]) {
      vi.stubGlobal("prompt", () => blank);
      calls = [];
      await expect(invoke("plugin:dialog|open", { options: { multiple: true } })).resolves.toBeNull();
      expect(calls).toHaveLength(0);
    }
  });
});

// A stand-in for the browser's EventSource: records the address, lets the test open it and send frames.
class FakeEventSource extends EventTarget {
  static made: FakeEventSource[] = [];
  closed = false;
  constructor(readonly url: string) {
    super();
    FakeEventSource.made.push(this);
  }
  close() {
    this.closed = true;
  }
  send(event: string, data: string) {
    this.dispatchEvent(new MessageEvent(event, { data }));
  }
}

describe("listen in the loopback host", () => {
  beforeEach(() => {
    FakeEventSource.made = [];
    window.sessionStorage.clear();
    vi.stubGlobal("EventSource", FakeEventSource);
  });

  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("shares one event stream, resolves when it is open, hands each listener the payloads of its event", async () => {
    const { listen } = await loadBridge("/?token=t0k");
    const progress: unknown[] = [];
    const results: unknown[] = [];
    const first = listen("download-progress", (p) => progress.push(p));
    const second = listen("auto-scan-result", (p) => results.push(p));
    expect(FakeEventSource.made.map((s) => s.url)).toEqual(["/__events?token=t0k"]);
    const source = FakeEventSource.made[0];
    let settled = false;
    void first.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    source.dispatchEvent(new Event("open"));
    const [stopProgress, stopResults] = await Promise.all([first, second]);

    source.send("download-progress", '{"chunk":10,"total":100}');
    source.send("auto-scan-result", '"done"');
    source.send("other", "1");
    source.send("download-progress", "");
    expect(progress).toEqual([{ chunk: 10, total: 100 }, null]);
    expect(results).toEqual(["done"]);

    stopProgress();
    stopProgress();
    source.send("download-progress", "3");
    expect(progress).toHaveLength(2);
    expect(source.closed).toBe(false);
    stopResults();
    expect(source.closed).toBe(true);

    // A later listener opens a new stream.
    void listen("download-progress", () => {});
    expect(FakeEventSource.made).toHaveLength(2);
  });

  it("resolves also when the stream cannot open", async () => {
    const { listen } = await loadBridge("/?token=t");
    const pending = listen("x", () => {});
    FakeEventSource.made[0].dispatchEvent(new Event("error"));
    await expect(pending).resolves.toBeTypeOf("function");
  });
});

describe("listen in the desktop window", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("hears the core's events that the host dispatches on the window, until unlistened", async () => {
    const { listen } = await loadBridge("/");
    vi.stubGlobal("location", new URL("velnor://app/"));
    vi.stubGlobal("EventSource", undefined);
    const heard: unknown[] = [];
    const stop = await listen("download-progress", (p) => heard.push(p));
    const fire = (event: string, payload: unknown) =>
      window.dispatchEvent(new CustomEvent("velnor-event", { detail: { event, payload } }));
    fire("download-progress", { chunk: 5 });
    fire("auto-scan-result", { chunk: 6 });
    fire("download-progress", null);
    stop();
    fire("download-progress", { chunk: 7 });
    expect(heard).toEqual([{ chunk: 5 }, null]);
  });
});
