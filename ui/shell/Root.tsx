import { BrowserRouter } from "react-router";

import { AuthProvider } from "../providers/AuthProvider";
import { AutoBackupProvider } from "../providers/AutoBackupProvider";
import { AutoScanProvider } from "../providers/AutoScanProvider";
import { PdfQueueProvider } from "../providers/PdfQueueProvider";
import { SyncProvider } from "../providers/SyncProvider";
import { UpdateProvider } from "../providers/UpdateProvider";
import { DatabaseUpgradeGate } from "./DatabaseUpgradeGate";
import { AppRoutes } from "./routes";
import { ThemeProvider } from "./ThemeProvider";

/**
 * The whole interface, outermost first; nothing below ThemeProvider mounts before the saved theme is read, and
 * nothing below DatabaseUpgradeGate while the core upgrades the store (its screen shows instead).
 */
export function Root() {
  return (
    <ThemeProvider defaultTheme="dark">
      <DatabaseUpgradeGate>
        <AuthProvider>
          <SyncProvider>
            <UpdateProvider>
              <BrowserRouter>
                <AutoScanProvider>
                  <AutoBackupProvider>
                    <PdfQueueProvider>
                      <AppRoutes />
                    </PdfQueueProvider>
                  </AutoBackupProvider>
                </AutoScanProvider>
              </BrowserRouter>
            </UpdateProvider>
          </SyncProvider>
        </AuthProvider>
      </DatabaseUpgradeGate>
    </ThemeProvider>
  );
}
