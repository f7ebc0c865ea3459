import { useEffect, useRef, useState } from "react";
import { FolderOpen, Loader2, Monitor, Moon, RefreshCw, Sun } from "lucide-react";

import { api } from "../../api/api";
import { errorText } from "../../api/errors";
import { appVersion, ask, openDialog } from "../../api/services";
import {
  Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Input, Separator, Switch, cn,
} from "../../components";
import { useAutoScan } from "../../providers/AutoScanProvider";
import { useAuth } from "../../providers/useAuth";
import { announceRecordsChanged } from "../../shell/recordsChanged";
import { useTheme } from "../../shell/ThemeProvider";
import type { Theme } from "../../shell/theme";
import { AccountCard } from "./AccountCard";
import { CloudBackupCard } from "./CloudBackupCard";
import { DatabaseManagementCard } from "./DatabaseManagementCard";
import { createSerialQueue } from "./serialQueue";
import {
  DEFAULT_PREFERENCES, RESET_QUESTION, SETTINGS_KEYS, WATCH_TYPING_PAUSE_MS, countScan, readPreferences, scanMessage,
  scanStatus, watchableFolder, type PagePreferences,
} from "./settingsKeys";
import { SyncCard } from "./SyncCard";
import { UpdatesCard } from "./UpdatesCard";

const THEMES: [Theme, string, typeof Moon][] = [
  ["dark", "Dark", Moon],
  ["light", "Light", Sun],
  ["system", "System", Monitor],
];

const STATUS_TONE = { success: "text-success-text", warning: "text-warning-text", muted: "text-muted-foreground" };

function SettingRow(props: { label: string; note: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div className="space-y-0.5">
        <div className="text-sm font-medium">{props.label}</div>
        <div className="text-xs text-muted-foreground">{props.note}</div>
      </div>
      <Switch aria-label={props.label} checked={props.checked} onCheckedChange={props.onChange} />
    </div>
  );
}

export function SettingsPage() {
  const { theme, setTheme } = useTheme();
  const { sessionEnded } = useAuth();
  const [loading, setLoading] = useState(true);
  const [version, setVersion] = useState("0.0.0");
  const [prefs, setPrefs] = useState<PagePreferences>(DEFAULT_PREFERENCES);
  const [watching, setWatching] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [resetting, setResetting] = useState(false);

  // The handlers read the latest values through refs: a keystroke's queued work must see the keystroke before it.
  const prefsRef = useRef(prefs);
  const watchingRef = useRef(watching);
  const enqueue = useRef(createSerialQueue()).current;

  const updatePrefs = (change: Partial<PagePreferences>) => {
    prefsRef.current = { ...prefsRef.current, ...change };
    setPrefs(prefsRef.current);
  };
  const { setWatching: reportWatching } = useAutoScan();
  const updateWatching = (on: boolean) => {
    watchingRef.current = on;
    setWatching(on);
    reportWatching(on);
  };

  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      () => {},
    );
    Promise.all([api.loadSettings(), api.getWatchStatus()])
      .then(
        ([settings, status]) => {
          if (!live) return;
          updatePrefs(readPreferences(settings));
          updateWatching(status.is_running);
        },
        (error) => console.error("Failed to load settings:", error),
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);

  const save = (key: string, value: string) =>
    enqueue(() => api.saveSetting(key, value)).catch((error) => console.error(`Failed to save setting ${key}:`, error));

  // The watching flag as the core reports it: read after every start and stop, so a failed restart (which
  // leaves no watch running) does not go on saying "Watching".
  const followWatch = async () => {
    try {
      updateWatching((await api.getWatchStatus()).is_running);
    } catch (error) {
      console.error("Failed to read the folder watch status:", error);
    }
  };

  // Starts the watch on the folder and subfolder position as they stand at this change.
  const startWatch = (failure: "start" | "restart") => {
    const { autoScanPath, autoScanRecursive } = prefsRef.current;
    return enqueue(async () => {
      try {
        await api.startFolderWatch(autoScanPath, autoScanRecursive);
        updateWatching(true);
      } catch (error) {
        if (failure === "start") {
          console.error("Failed to start folder watcher:", error);
          window.alert(`Failed to start folder watcher: ${errorText(error, "unknown error")}`);
        } else {
          console.error("Failed to restart folder watcher:", error);
        }
      }
      await followWatch();
    });
  };

  // A folder typed key by key is watched once the typing pauses, never at each prefix ("/", "/ho", ...).
  const typedWatch = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const cancelTypedWatch = () => {
    clearTimeout(typedWatch.current);
    typedWatch.current = undefined;
  };
  useEffect(
    () => () => {
      // Leaving the page right after typing still watches the folder typed last.
      if (typedWatch.current === undefined) return;
      cancelTypedWatch();
      void startWatch("restart");
    },
    // Once, at unmount; startWatch reads everything through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  // Stops a running watch (auto-scan turned off, by its switch or by a reset).
  const stopWatch = () =>
    enqueue(async () => {
      if (!watchingRef.current) return;
      try {
        await api.stopFolderWatch();
        updateWatching(false);
      } catch (error) {
        console.error("Failed to stop folder watcher:", error);
      }
      await followWatch();
    });

  const onAutoScan = (on: boolean) => {
    cancelTypedWatch();
    updatePrefs({ autoScanEnabled: on });
    save(SETTINGS_KEYS.AUTO_SCAN_ENABLED, String(on));
    if (on) {
      if (prefsRef.current.autoScanPath !== "") startWatch("start");
      return;
    }
    void stopWatch();
  };

  const onFolder = (path: string, typed: boolean) => {
    cancelTypedWatch();
    updatePrefs({ autoScanPath: path });
    save(SETTINGS_KEYS.AUTO_SCAN_PATH, path);
    if (!prefsRef.current.autoScanEnabled || !watchableFolder(path)) return;
    if (!typed) {
      startWatch("restart");
      return;
    }
    typedWatch.current = setTimeout(() => {
      typedWatch.current = undefined;
      startWatch("restart");
    }, WATCH_TYPING_PAUSE_MS);
  };

  const onRecursive = (on: boolean) => {
    updatePrefs({ autoScanRecursive: on });
    save(SETTINGS_KEYS.AUTO_SCAN_RECURSIVE, String(on));
    if (watchingRef.current && prefsRef.current.autoScanPath !== "") startWatch("restart");
  };

  const onBrowse = async () => {
    try {
      const picked = await openDialog({ directory: true, multiple: false, title: "Select Auto-Scan Folder" });
      const folder = Array.isArray(picked) ? picked[0] : picked;
      if (folder) onFolder(folder, false);
    } catch (error) {
      console.error("Failed to select folder:", error);
    }
  };

  const onScanNow = async () => {
    setScanning(true);
    try {
      const { autoScanPath, autoScanRecursive } = prefsRef.current;
      const results = await api.scanFolderNow(autoScanPath, autoScanRecursive);
      if (countScan(results).imported > 0) announceRecordsChanged();
      window.alert(scanMessage(results, autoScanPath));
    } catch (error) {
      console.error("Failed to scan folder:", error);
      window.alert(`Failed to scan folder: ${errorText(error, "unknown error")}`);
    } finally {
      setScanning(false);
    }
  };

  const onReset = async () => {
    let yes = false;
    try {
      yes = await ask(RESET_QUESTION, { title: "Confirm Reset", kind: "warning" });
    } catch (error) {
      console.error("Failed to reset settings:", error);
    }
    if (!yes) return;
    setResetting(true);
    try {
      await api.resetSettings();
      // The store no longer holds a session: every screen shows the signed-out state at once.
      sessionEnded();
      // Auto-scan is off by default: a watch of the old folder would go on importing while the switch says off.
      cancelTypedWatch();
      updatePrefs(DEFAULT_PREFERENCES);
      await stopWatch();
      await setTheme("dark");
      window.alert("Settings reset to defaults");
    } catch (error) {
      console.error("Failed to reset settings:", error);
      window.alert("Failed to reset settings");
    } finally {
      setResetting(false);
    }
  };

  if (loading) {
    return (
      <div className="flex h-full items-center justify-center p-6">
        <Loader2 className="size-8 animate-spin text-muted-foreground" />
      </div>
    );
  }

  const status = scanStatus(watching, prefs.autoScanEnabled, prefs.autoScanPath);

  return (
    <div className="mx-auto max-w-4xl space-y-6 p-6">
      <div>
        <h2 className="text-3xl font-bold">Settings</h2>
        <p className="text-muted-foreground">Manage data handling preferences and application appearance</p>
      </div>

      <AccountCard />
      <UpdatesCard version={version} />

      <Card>
        <CardHeader>
          <CardTitle>App Settings</CardTitle>
          <CardDescription>Customize application behavior and appearance</CardDescription>
        </CardHeader>
        <CardContent className="space-y-4">
          <div className="space-y-2">
            <div className="text-sm font-medium">Theme</div>
            <div className="flex gap-2">
              {THEMES.map(([value, label, Icon]) => (
                <Button
                  key={value}
                  variant={theme === value ? "default" : "outline"}
                  size="sm"
                  onClick={() => void setTheme(value)}
                >
                  <Icon />
                  {label}
                </Button>
              ))}
            </div>
          </div>
          <Separator />
          <SettingRow
            label="Show Delete Button"
            note="Display the delete record button in the database detail panel"
            checked={prefs.showDeleteButton}
            onChange={(on) => {
              updatePrefs({ showDeleteButton: on });
              save(SETTINGS_KEYS.SHOW_DELETE_BUTTON, String(on));
            }}
          />
          <Separator />
          <SettingRow
            label="Show Analytics"
            note="Display the Analytics page in the sidebar navigation"
            checked={prefs.showAnalytics}
            onChange={(on) => {
              updatePrefs({ showAnalytics: on });
              save(SETTINGS_KEYS.SHOW_ANALYTICS, String(on));
              window.dispatchEvent(new CustomEvent("settings-changed", { detail: { key: "showAnalytics", value: on } }));
            }}
          />
          <Separator />
          <SettingRow
            label="Allow Database Edits"
            note="Enable editing of records directly in the database view"
            checked={prefs.allowDatabaseEdits}
            onChange={(on) => {
              updatePrefs({ allowDatabaseEdits: on });
              save(SETTINGS_KEYS.ALLOW_DATABASE_EDITS, String(on));
            }}
          />
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <FolderOpen className="size-5" />
            Auto-Scan Settings
          </CardTitle>
          <CardDescription>Automatically scan folders for new PDF files on startup</CardDescription>
        </CardHeader>
        <CardContent className="space-y-4">
          <SettingRow
            label="Enable auto-scan on startup"
            note="Scan for new files when the application starts"
            checked={prefs.autoScanEnabled}
            onChange={onAutoScan}
          />
          <div className="space-y-2">
            <div className="text-sm font-medium">Scan Folder</div>
            <div className="flex gap-2">
              <Input
                aria-label="Scan Folder"
                className="flex-1"
                placeholder="Select a folder to scan..."
                value={prefs.autoScanPath}
                onChange={(e) => onFolder(e.target.value, true)}
              />
              <Button variant="outline" onClick={onBrowse}>
                <FolderOpen />
                Browse
              </Button>
            </div>
          </div>
          <SettingRow
            label="Include subfolders"
            note="Recursively scan all subdirectories"
            checked={prefs.autoScanRecursive}
            onChange={onRecursive}
          />
          <div className="flex items-center gap-4">
            <Button variant="secondary" onClick={onScanNow} disabled={scanning || prefs.autoScanPath === ""}>
              {scanning ? <Loader2 className="animate-spin" /> : <RefreshCw />}
              Scan Now
            </Button>
            <span className="text-sm text-muted-foreground">
              Status: <span className={cn(STATUS_TONE[status.tone])}>{status.text}</span>
            </span>
          </div>
        </CardContent>
      </Card>

      <SyncCard />
      <CloudBackupCard />
      <DatabaseManagementCard />

      <div className="flex items-center gap-4">
        <Button variant="outline" onClick={onReset} disabled={resetting}>
          {resetting && <Loader2 className="animate-spin" />}
          Reset to Defaults
        </Button>
        <span className="text-xs text-muted-foreground">Settings are saved automatically</span>
      </div>
    </div>
  );
}
