import { useState } from "react";

import { invoke } from "../api/bridge";

type Outcome = { ok: true; value: unknown } | { ok: false; error: string } | null;

function show(outcome: Outcome): string {
  if (!outcome) return "";
  return outcome.ok ? JSON.stringify(outcome.value) : outcome.error;
}

async function run(command: string, args: Record<string, unknown>): Promise<Outcome> {
  try {
    return { ok: true, value: await invoke(command, args) };
  } catch (e) {
    return { ok: false, error: typeof e === "string" ? e : String(e) };
  }
}

// A page that proves the round trip to the core: any command with JSON arguments, and one setting.
export function App() {
  const [command, setCommand] = useState("get_record_count");
  const [argsText, setArgsText] = useState("{}");
  const [callOutcome, setCallOutcome] = useState<Outcome>(null);
  const [key, setKey] = useState("theme");
  const [value, setValue] = useState("dark");
  const [settingOutcome, setSettingOutcome] = useState<Outcome>(null);

  async function call() {
    let args: Record<string, unknown>;
    try {
      args = JSON.parse(argsText || "{}");
    } catch (e) {
      setCallOutcome({ ok: false, error: `Arguments are not JSON: ${String(e)}` });
      return;
    }
    setCallOutcome(await run(command, args));
  }

  async function save() {
    setSettingOutcome(await run("save_setting", { key, value }));
  }

  async function read() {
    setSettingOutcome(await run("get_setting", { key }));
  }

  const outcomeClass = (o: Outcome) => (o && !o.ok ? "text-red-600" : "text-emerald-700");

  return (
    <main className="mx-auto max-w-2xl p-8 font-sans text-slate-900">
      <h1 className="mb-6 text-2xl font-semibold">Velnor</h1>

      <section className="mb-8 space-y-3 rounded-lg border border-slate-200 p-4">
        <h2 className="text-lg font-medium">Command</h2>
        <label className="block">
          <span className="text-sm text-slate-600">Name</span>
          <input
            data-testid="command-name"
            className="mt-1 w-full rounded border border-slate-300 px-2 py-1"
            value={command}
            onChange={(e) => setCommand(e.target.value)}
          />
        </label>
        <label className="block">
          <span className="text-sm text-slate-600">Arguments (JSON)</span>
          <textarea
            data-testid="command-args"
            className="mt-1 w-full rounded border border-slate-300 px-2 py-1 font-mono text-sm"
            rows={3}
            value={argsText}
            onChange={(e) => setArgsText(e.target.value)}
          />
        </label>
        <button data-testid="command-run" className="rounded bg-slate-900 px-3 py-1 text-white" onClick={call}>
          Invoke
        </button>
        <pre data-testid="command-result" data-ok={callOutcome?.ok} className={`whitespace-pre-wrap ${outcomeClass(callOutcome)}`}>
          {show(callOutcome)}
        </pre>
      </section>

      <section className="space-y-3 rounded-lg border border-slate-200 p-4">
        <h2 className="text-lg font-medium">Setting</h2>
        <div className="flex gap-2">
          <input
            data-testid="setting-key"
            aria-label="Key"
            className="w-1/2 rounded border border-slate-300 px-2 py-1"
            value={key}
            onChange={(e) => setKey(e.target.value)}
          />
          <input
            data-testid="setting-value"
            aria-label="Value"
            className="w-1/2 rounded border border-slate-300 px-2 py-1"
            value={value}
            onChange={(e) => setValue(e.target.value)}
          />
        </div>
        <div className="flex gap-2">
          <button data-testid="setting-save" className="rounded bg-slate-900 px-3 py-1 text-white" onClick={save}>
            Save
          </button>
          <button data-testid="setting-read" className="rounded border border-slate-900 px-3 py-1" onClick={read}>
            Read
          </button>
        </div>
        <pre data-testid="setting-result" data-ok={settingOutcome?.ok} className={`whitespace-pre-wrap ${outcomeClass(settingOutcome)}`}>
          {show(settingOutcome)}
        </pre>
      </section>
    </main>
  );
}
