/**
 * Update state for the whole app: the delayed start-up check (rate-limited, with the usage ping), the
 * download with its progress, the offer dialog shown once per version, and install-and-restart on request.
 */
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { invoke } from "../api/bridge";
import { errorText } from "../api/errors";
import { check, relaunch, type Update } from "../api/updater";
import {
  FIRST_CHECK_DELAY_MS, LAST_CHECK_KEY, clearForInstall, clearPendingUpdate, progressCounter, readPendingUpdate,
  recentCheckMinutes, recordCheck, recordDownloaded, updateInfoOf, type UpdateInfo,
} from "./updateState";

export type { UpdateInfo } from "./updateState";

export interface UpdateContextValue {
  updateAvailable: boolean;
  updateInfo: UpdateInfo | null;
  isChecking: boolean;
  isDownloading: boolean;
  downloadProgress: number;
  downloadComplete: boolean;
  error: string | null;
  /** Why the last check failed (forced or not); null after a check that answered. */
  checkError: string | null;
  /** Why the last download failed; null once another download starts. */
  downloadError: string | null;
  /** Whether a check has answered (in this run, or recently enough that the start skipped its own). */
  hasChecked: boolean;
  showUpdateModal: boolean;
  checkForUpdates: (force?: boolean) => Promise<void>;
  /** After a failed download: checks again at once, which downloads the update again. */
  retryDownload: () => Promise<void>;
  installUpdate: () => Promise<void>;
  dismissUpdate: () => void;
  setShowUpdateModal: (open: boolean) => void;
}

const UpdateContext = createContext<UpdateContextValue | null>(null);

export function useUpdate(): UpdateContextValue {
  const value = useContext(UpdateContext);
  if (!value) throw new Error("useUpdate must be used within an UpdateProvider");
  return value;
}

export function UpdateProvider({ children }: { children?: ReactNode }) {
  const [updateAvailable, setUpdateAvailable] = useState(false);
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [isChecking, setIsChecking] = useState(false);
  const [isDownloading, setIsDownloading] = useState(false);
  const [downloadProgress, setDownloadProgress] = useState(0);
  const [downloadComplete, setDownloadComplete] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [downloadError, setDownloadError] = useState<string | null>(null);
  const [hasChecked, setHasChecked] = useState(false);
  const [showUpdateModal, setShowUpdateModal] = useState(false);

  // The handle of the latest check, and the flags that operations read without waiting for a render.
  const handle = useRef<Update | null>(null);
  const checking = useRef(false);
  const complete = useRef(false);
  const info = useRef<UpdateInfo | null>(null);
  // "Install & Restart" of an update downloaded in an earlier run: the version to install once this run's
  // download of it has finished.
  const installWhenDownloaded = useRef<string | null>(null);
  const install = useRef<() => Promise<void>>(async () => {});

  const setComplete = (done: boolean) => {
    complete.current = done;
    setDownloadComplete(done);
  };

  const download = useCallback(async (update: Update, found: UpdateInfo) => {
    // Events of a download whose handle a later check replaced change nothing.
    const current = () => handle.current === update;
    setIsDownloading(true);
    setDownloadProgress(0);
    setComplete(false);
    setDownloadError(null);
    const counter = progressCounter();
    try {
      await update.download((e) => {
        if (!current()) return;
        switch (e.event) {
          case "Started":
            counter.started(e.data?.contentLength);
            console.log(`Download started, size: ${counter.total}`);
            break;
          case "Progress":
            setDownloadProgress(counter.progress(e.data.chunkLength));
            break;
          case "Finished":
            setDownloadProgress(100);
            setIsDownloading(false);
            setComplete(true);
            console.log("Download finished");
            if (recordDownloaded(localStorage, found)) setShowUpdateModal(true);
            if (installWhenDownloaded.current === found.version) {
              installWhenDownloaded.current = null;
              void install.current();
            }
            break;
        }
      });
    } catch (e) {
      console.error("Download failed:", e);
      if (!current()) return;
      installWhenDownloaded.current = null;
      setError("Failed to download update. Please try again later.");
      setDownloadError(errorText(e, "the download failed"));
      setIsDownloading(false);
      setComplete(false);
    }
  }, []);

  const checkForUpdates = useCallback(
    async (force = false) => {
      if (checking.current) return;
      if (!force) {
        const minutes = recentCheckMinutes(localStorage.getItem(LAST_CHECK_KEY), Date.now());
        if (minutes !== null) {
          console.log(`Skipping update check - last check was ${minutes} minutes ago`);
          setHasChecked(true);
          return;
        }
      }
      checking.current = true;
      setIsChecking(true);
      setError(null);
      setCheckError(null);
      try {
        try {
          await invoke("send_telemetry_ping", {});
        } catch (e) {
          console.debug("Telemetry ping failed (non-fatal):", e);
        }
        const update = await check();
        recordCheck(localStorage, Date.now());
        if (update) {
          const found = updateInfoOf(update);
          handle.current = update;
          info.current = found;
          setUpdateInfo(found);
          setUpdateAvailable(true);
          setComplete(false);
          setDownloadProgress(0);
          void download(update, found);
        } else {
          handle.current = null;
          info.current = null;
          setUpdateAvailable(false);
          setUpdateInfo(null);
          setComplete(false);
          setDownloadProgress(0);
          // A download of the dropped handle may still be running: its events no longer count.
          setIsDownloading(false);
          setDownloadError(null);
          clearPendingUpdate(localStorage);
        }
      } catch (e) {
        console.error("Update check failed:", e);
        installWhenDownloaded.current = null;
        setCheckError(errorText(e, "the update server could not be asked"));
        if (force) setError("Failed to check for updates. Please try again.");
      } finally {
        checking.current = false;
        setIsChecking(false);
        setHasChecked(true);
      }
    },
    [download],
  );

  const installUpdate = useCallback(async () => {
    const update = handle.current;
    if (!update) {
      const pending = info.current && complete.current ? info.current : null;
      if (!pending) {
        setError("No update available to install");
        return;
      }
      // Downloaded in an earlier run: the package must be fetched and verified again in this one. A check
      // finds the update and downloads it; it installs when that download has finished.
      if (checking.current) {
        setError("An update check is running. Please try again in a moment.");
        return;
      }
      installWhenDownloaded.current = pending.version;
      await checkForUpdates(true);
      if (installWhenDownloaded.current === null) return; // the check failed: its error says so
      if (handle.current === null) {
        installWhenDownloaded.current = null;
        setError("This update is no longer offered by the update server.");
      } else if (info.current?.version !== pending.version) {
        installWhenDownloaded.current = null;
        setError(`Version ${info.current?.version} is offered now instead: install it once it has downloaded.`);
      }
      return;
    }
    if (!complete.current) {
      setError("Update is still downloading. Please wait.");
      return;
    }
    clearForInstall(localStorage);
    try {
      await update.install();
      await relaunch();
    } catch (e) {
      console.error("Install failed:", e);
      setError("Failed to install update. Please restart the app and try again.");
    }
  }, [checkForUpdates]);
  install.current = installUpdate;

  const retryDownload = useCallback(() => checkForUpdates(true), [checkForUpdates]);

  const dismissUpdate = useCallback(() => setShowUpdateModal(false), []);

  // Start: a stored pending update shows as downloaded (without a handle); the first check follows after 3 s.
  const latestCheck = useRef(checkForUpdates);
  latestCheck.current = checkForUpdates;
  useEffect(() => {
    const pending = readPendingUpdate(localStorage);
    if (pending) {
      info.current = pending;
      setUpdateInfo(pending);
      setUpdateAvailable(true);
      setComplete(true);
      setDownloadProgress(100);
    }
    const timer = setTimeout(() => void latestCheck.current(false), FIRST_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  const value = useMemo<UpdateContextValue>(
    () => ({
      updateAvailable, updateInfo, isChecking, isDownloading, downloadProgress, downloadComplete, error, checkError,
      downloadError, hasChecked, showUpdateModal, checkForUpdates, retryDownload, installUpdate, dismissUpdate,
      setShowUpdateModal,
    }),
    [updateAvailable, updateInfo, isChecking, isDownloading, downloadProgress, downloadComplete, error, checkError,
      downloadError, hasChecked, showUpdateModal, checkForUpdates, retryDownload, installUpdate, dismissUpdate],
  );
  return <UpdateContext.Provider value={value}>{children}</UpdateContext.Provider>;
}
