import { BrowserRouter } from "react-router";

import { AuthProvider } from "../providers/AuthProvider";
import { AutoBackupProvider } from "../providers/AutoBackupProvider";
import { AutoScanProvider } from "../providers/AutoScanProvider";
import { SyncProvider } from "../providers/SyncProvider";
import { UpdateProvider } from "../providers/UpdateProvider";
import { AppRoutes } from "./routes";
import { ThemeProvider } from "./ThemeProvider";

/** The whole interface, outermost first; nothing below ThemeProvider mounts before the saved theme is read. */
export function Root() {
  return (
    <ThemeProvider defaultTheme="dark">
      <AuthProvider>
        <SyncProvider>
          <UpdateProvider>
            <BrowserRouter>
              <AutoScanProvider>
                <AutoBackupProvider>
                  <AppRoutes />
                </AutoBackupProvider>
              </AutoScanProvider>
            </BrowserRouter>
          </UpdateProvider>
        </SyncProvider>
      </AuthProvider>
    </ThemeProvider>
  );
}
