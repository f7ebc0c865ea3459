/**
 * The application's update state: 3 s after start (at most once an hour unless forced) a usage ping and an
 * update check; a found update is downloaded at once with progress, offered once per version through the
 * dialog, and installed with a restart when the user asks.
 */
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { invoke } from "../api/bridge";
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
  showUpdateModal: boolean;
  checkForUpdates: (force?: boolean) => Promise<void>;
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
  const [showUpdateModal, setShowUpdateModal] = useState(false);

  // The handle of the latest check, and the flags that operations read without waiting for a render.
  const handle = useRef<Update | null>(null);
  const checking = useRef(false);
  const complete = useRef(false);
  const info = useRef<UpdateInfo | null>(null);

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
            break;
        }
      });
    } catch (e) {
      console.error("Download failed:", e);
      if (!current()) return;
      setError("Failed to download update. Please try again later.");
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
          return;
        }
      }
      checking.current = true;
      setIsChecking(true);
      setError(null);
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
          clearPendingUpdate(localStorage);
        }
      } catch (e) {
        console.error("Update check failed:", e);
        if (force) setError("Failed to check for updates. Please try again.");
      } finally {
        checking.current = false;
        setIsChecking(false);
      }
    },
    [download],
  );

  const installUpdate = useCallback(async () => {
    const update = handle.current;
    if (!update) {
      setError(
        info.current && complete.current
          ? "Please restart the app and try installing again."
          : "No update available to install",
      );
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
  }, []);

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
      updateAvailable, updateInfo, isChecking, isDownloading, downloadProgress, downloadComplete, error,
      showUpdateModal, checkForUpdates, installUpdate, dismissUpdate, setShowUpdateModal,
    }),
    [updateAvailable, updateInfo, isChecking, isDownloading, downloadProgress, downloadComplete, error,
      showUpdateModal, checkForUpdates, installUpdate, dismissUpdate],
  );
  return <UpdateContext.Provider value={value}>{children}</UpdateContext.Provider>;
}
