import { lazy } from "react";
import { Route, Routes } from "react-router";

import { AboutPage } from "../pages/about/AboutPage";
import { DashboardPage } from "../pages/dashboard/DashboardPage";
import { DatabasePage } from "../pages/database/DatabasePage";
import { ImportPage } from "../pages/import/ImportPage";
import { SettingsPage } from "../pages/settings/SettingsPage";
import { AppLayout } from "./AppLayout";
import { chunkPage } from "./chunkPage";

// The editor and the charts are their own chunks, loaded when their route is first shown.
const PdfEditorPage = lazy(() => import("../pdf-editor/PdfEditorPage").then((m) => ({ default: m.PdfEditorPage })));
const AnalyticsPage = chunkPage(() => import("../pages/analytics/AnalyticsPage").then((m) => m.AnalyticsPage));

/** The seven pages inside the layout; any other path shows the layout with an empty main area. */
export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<AppLayout />}>
        <Route index element={<DashboardPage />} />
        <Route path="import" element={<ImportPage />} />
        <Route path="database" element={<DatabasePage />} />
        <Route path="pdf-editor" element={<PdfEditorPage />} />
        <Route path="analytics" element={<AnalyticsPage />} />
        <Route path="settings" element={<SettingsPage />} />
        <Route path="about" element={<AboutPage />} />
        <Route path="*" element={null} />
      </Route>
    </Routes>
  );
}
