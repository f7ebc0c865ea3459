import { useEffect, useState } from "react";
import { Link, useLocation, useNavigate } from "react-router";

import { api } from "../api/api";
import { invoke } from "../api/bridge";
import { cn } from "../components/cn";
import { SyncIndicator } from "../providers/SyncIndicator";
import { UpdateButton, UpdateMark } from "../providers/UpdateButton";
import { hasLeaveQuestions, mayLeave } from "./leaveGuard";
import { analyticsFlag, isActive, visibleEntries } from "./navigation";

interface SettingsChangedDetail {
  key: string;
  value: unknown;
}

export function Sidebar() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const [version, setVersion] = useState("0.0.0");
  const [showAnalytics, setShowAnalytics] = useState(true);

  useEffect(() => {
    let live = true;
    invoke<string>("plugin:app|version").then(
      (v) => live && setVersion(v),
      () => {},
    );
    // An answer that comes after a settings-changed event overrides it.
    api.getSetting("showAnalytics").then(
      (saved) => live && setShowAnalytics(analyticsFlag(saved)),
      () => live && setShowAnalytics(true),
    );
    const onChange = (e: Event) => {
      const detail = (e as CustomEvent<SettingsChangedDetail>).detail;
      if (detail?.key === "showAnalytics") setShowAnalytics(Boolean(detail.value));
    };
    window.addEventListener("settings-changed", onChange);
    return () => {
      live = false;
      window.removeEventListener("settings-changed", onChange);
    };
  }, []);

  return (
    <aside className="flex h-screen min-w-[180px] shrink-0 flex-col border-r border-border bg-sidebar-background">
      <div className="border-b border-border p-4">
        <h1 className="text-lg font-bold text-foreground">Velnor</h1>
        <p className="text-xs text-muted-foreground">Velnor</p>
      </div>
      <nav className="flex flex-1 flex-col gap-1 p-3">
        {visibleEntries(showAnalytics).map(({ path, label, icon: Icon }) => {
          const active = isActive(pathname, path);
          return (
            <Link
              key={path}
              to={path}
              aria-current={active ? "page" : undefined}
              onClick={(e) => {
                // A page with unsaved work is asked first; a click with a modifier is the browser's own.
                if (active || !hasLeaveQuestions() || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
                e.preventDefault();
                void mayLeave().then((yes) => yes && navigate(path));
              }}
              className={cn(
                "flex items-center gap-3 rounded-md px-3 py-2 text-sm font-medium transition-colors",
                active
                  ? "bg-sidebar-accent text-sidebar-primary"
                  : "text-muted-foreground hover:bg-sidebar-accent hover:text-foreground",
              )}
            >
              <Icon className="size-5" />
              {label}
            </Link>
          );
        })}
      </nav>
      <UpdateButton />
      <div className="flex items-center justify-between gap-2 border-t border-border p-4">
        <div className="flex items-baseline text-xs">
          <span className="text-muted-foreground">v{version}</span>
          <UpdateMark />
        </div>
        <SyncIndicator />
      </div>
    </aside>
  );
}
