import { Component, type ErrorInfo, type ReactNode } from "react";
import { TriangleAlert } from "lucide-react";

import { Button } from "../components/Button";
import { errorText } from "../api/errors";

interface State {
  error: unknown;
  failed: boolean;
}

/**
 * Catches what a page throws while it renders, so the window shows what happened instead of going blank; the
 * sidebar stays usable. The layout gives each route its own boundary.
 */
export class PageErrorBoundary extends Component<{ children?: ReactNode }, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("Page failed:", error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div role="alert" className="mx-auto flex max-w-xl flex-col items-center gap-3 p-12 text-center">
        <TriangleAlert className="size-10 text-destructive-text" />
        <h2 className="text-xl font-semibold">Something went wrong on this page</h2>
        <p className="break-all font-mono text-sm text-muted-foreground">{errorText(this.state.error, String(this.state.error))}</p>
        <Button variant="outline" onClick={() => window.location.reload()}>
          Reload
        </Button>
      </div>
    );
  }
}
