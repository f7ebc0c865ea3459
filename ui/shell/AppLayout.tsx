import { Suspense } from "react";
import { Outlet } from "react-router";

import { Sidebar } from "./Sidebar";

/** The window-high row: the sidebar, then the main area, which alone scrolls. */
export function AppLayout() {
  return (
    <div className="flex h-screen bg-background">
      <Sidebar />
      <div className="flex min-w-0 flex-1 flex-col overflow-hidden">
        <main className="flex-1 overflow-auto">
          <Suspense fallback={null}>
            <Outlet />
          </Suspense>
        </main>
      </div>
    </div>
  );
}
