import { CheckCircle, Loader2, RefreshCw } from "lucide-react";

import { Button } from "../../components/Button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../components/Card";
import { useUpdate } from "../../providers/UpdateProvider";

/** The settings page's "Updates" card: the running version, the known update, a forced check and install. */
export function UpdatesCard({ version }: { version: string }) {
  const { updateInfo, isChecking, isDownloading, downloadProgress, downloadComplete, checkForUpdates, installUpdate } =
    useUpdate();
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
            <div className="text-right">
              <p className="text-primary">Update available: v{updateInfo.version}</p>
              {isDownloading && !downloadComplete && (
                <p className="text-xs text-muted-foreground">Downloading... {downloadProgress}%</p>
              )}
              {downloadComplete && <p className="text-xs text-success-text">Ready to install</p>}
            </div>
          ) : (
            <div className="flex items-center gap-2 text-sm text-muted-foreground">
              <CheckCircle className="size-4 text-success-text" />
              You're up to date
            </div>
          )}
        </div>
        <div className="flex flex-wrap gap-2">
          <Button variant="secondary" disabled={isChecking} onClick={() => void checkForUpdates(true)}>
            {isChecking ? <Loader2 className="animate-spin" /> : <RefreshCw />}
            Check for Updates
          </Button>
          {updateInfo && downloadComplete && (
            <Button onClick={() => void installUpdate()}>
              <RefreshCw />
              Install &amp; Restart
            </Button>
          )}
        </div>
      </CardContent>
    </Card>
  );
}
