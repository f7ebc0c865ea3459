import { Suspense, useLayoutEffect, useRef } from "react";
import { Outlet, useLocation } from "react-router";

import { PageErrorBoundary } from "./PageErrorBoundary";
import { Sidebar } from "./Sidebar";

/**
 * The window-high row: the sidebar, then the main area, which alone scrolls and starts each page at the top.
 * Both are positioning parents that clip, so nothing placed absolutely inside a page makes the window scroll.
 */
export function AppLayout() {
  const { pathname } = useLocation();
  const main = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (!main.current) return;
    main.current.scrollTop = 0;
    main.current.scrollLeft = 0;
  }, [pathname]);
  return (
    <div className="relative flex h-screen overflow-hidden bg-background">
      <Sidebar />
      <div className="flex min-w-0 flex-1 flex-col overflow-hidden">
        {/* In the tab order, so that a page without controls still scrolls from the keyboard. */}
        <main ref={main} tabIndex={0} className="relative flex-1 overflow-auto focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset">
          {/* A new page gets a fresh boundary: an error on one page does not follow to the next. */}
          <PageErrorBoundary key={pathname}>
            <Suspense fallback={null}>
              <Outlet />
            </Suspense>
          </PageErrorBoundary>
        </main>
      </div>
    </div>
  );
}
