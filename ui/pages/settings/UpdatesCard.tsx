import { CheckCircle, CircleX, Loader2, RefreshCw } from "lucide-react";

import { Button } from "../../components/Button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../components/Card";
import { useUpdate } from "../../providers/UpdateProvider";

/**
 * The settings page's "Updates" card: the running version, the known update, a forced check and install. A
 * failed check or download says so (never "You're up to date"), a failed download offers "Retry", and the
 * provider's error (such as why an install cannot start) stands under the buttons. Until a check has answered
 * it says so, rather than "You're up to date".
 */
export function UpdatesCard({ version }: { version: string }) {
  const {
    updateInfo, isChecking, isDownloading, downloadProgress, downloadComplete, error, checkError, downloadError,
    hasChecked, checkForUpdates, retryDownload, installUpdate,
  } = useUpdate();
  const downloadFailed = updateInfo !== null && downloadError !== null && !isDownloading && !downloadComplete;
  return (
    <Card>
      <CardHeader>
        <CardTitle>Updates</CardTitle>
        <CardDescription>Check for and install application updates</CardDescription>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        <div className="flex items-center justify-between gap-4">
          <div>
            <p className="text-sm font-medium">Current Version</p>
            <p className="text-lg font-bold">v{version}</p>
          </div>
          {updateInfo ? (
            <div className="text-right" data-testid="update-status">
              <p className="text-primary">Update available: v{updateInfo.version}</p>
              {isDownloading && !downloadComplete && (
                <p className="text-xs text-muted-foreground">Downloading... {downloadProgress}%</p>
              )}
              {downloadComplete && <p className="text-xs text-success-text">Ready to install</p>}
              {downloadFailed && (
                <p className="text-xs text-destructive-text" title={downloadError ?? undefined}>
                  Download failed: {downloadError}
                </p>
              )}
            </div>
          ) : checkError !== null ? (
            <div className="text-right" data-testid="update-status">
              <p className="flex items-center justify-end gap-2 text-sm text-destructive-text">
                <CircleX className="size-4" />
                Update check failed
              </p>
              <p className="text-xs text-muted-foreground">{checkError}</p>
            </div>
          ) : hasChecked ? (
            <div className="flex items-center gap-2 text-sm text-muted-foreground" data-testid="update-status">
              <CheckCircle className="size-4 text-success-text" />
              You're up to date
            </div>
          ) : (
            <div className="flex items-center gap-2 text-sm text-muted-foreground" data-testid="update-status">
              <Loader2 className="size-4 animate-spin" />
              Checking for updates…
            </div>
          )}
        </div>
        <div className="flex flex-wrap gap-2">
          <Button variant="secondary" disabled={isChecking} onClick={() => void checkForUpdates(true)}>
            {isChecking ? <Loader2 className="animate-spin" /> : <RefreshCw />}
            Check for Updates
          </Button>
          {downloadFailed && (
            <Button disabled={isChecking} onClick={() => void retryDownload()}>
              <RefreshCw />
              Retry
            </Button>
          )}
          {updateInfo && downloadComplete && (
            <Button disabled={isChecking} onClick={() => void installUpdate()}>
              <RefreshCw />
              Install &amp; Restart
            </Button>
          )}
        </div>
        {error && (
          <p role="alert" className="rounded-md border border-red-500/20 bg-red-500/10 p-3 text-sm text-destructive-text">
            {error}
          </p>
        )}
      </CardContent>
    </Card>
  );
}
