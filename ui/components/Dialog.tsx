import { useEffect, useRef, type ComponentProps, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";

import { cn } from "./cn";

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  children?: ReactNode;
}

/**
 * Keyboard side of a modal layer while `open`: Escape calls `onEscape`; the focus moves into the layer's
 * `[role="dialog"]` (unless something in it took the focus already, such as an autofocus field) and goes back
 * to what had it before when the layer closes or unmounts.
 */
export function useModalFocus(open: boolean, onEscape: () => void, layer: RefObject<HTMLElement | null>) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  // Taken while rendering the opening: an autofocus field inside has the focus before any effect runs.
  const opener = useRef<HTMLElement | null>(null);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current && typeof document !== "undefined") {
    opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  }
  wasOpen.current = open;

  useEffect(() => {
    if (!open) return;
    const box = layer.current;
    if (box && !box.contains(document.activeElement)) box.querySelector<HTMLElement>('[role="dialog"]')?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      escape.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      const back = opener.current;
      if (back?.isConnected && (document.activeElement === document.body || box?.contains(document.activeElement))) back.focus();
    };
  }, [open, layer]);
}

/**
 * A modal layer over the whole window while `open`: a dimmed backdrop with the children centred on it.
 * A click on the dimmed area, or Escape, calls `onOpenChange(false)`; clicks inside the content never do.
 */
export function Dialog({ open, onOpenChange, children }: DialogProps) {
  const layer = useRef<HTMLDivElement>(null);
  useModalFocus(open, () => onOpenChange(false), layer);
  if (!open) return null;
  return createPortal(
    <div ref={layer} className="fixed inset-0 z-50">
      <div className="fixed inset-0 bg-black/50" aria-hidden="true" />
      <div
        data-dialog-overlay=""
        className="fixed inset-0 flex items-center justify-center p-4"
        onClick={(e) => {
          if (e.target === e.currentTarget) onOpenChange(false);
        }}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}

export function DialogContent({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      role="dialog"
      aria-modal="true"
      tabIndex={-1}
      className={cn(
        "relative max-h-[90vh] w-full max-w-lg overflow-y-auto rounded-lg border bg-background p-6 shadow-lg focus:outline-none",
        className,
      )}
      {...props}
    />
  );
}

export function DialogHeader({ className, ...props }: ComponentProps<"div">) {
  return <div className={cn("mb-4 flex flex-col gap-1.5 text-center sm:text-left", className)} {...props} />;
}

export function DialogFooter({ className, ...props }: ComponentProps<"div">) {
  return <div className={cn("mt-4 flex flex-col-reverse gap-2 sm:flex-row sm:justify-end", className)} {...props} />;
}

export function DialogTitle({ className, ...props }: ComponentProps<"h2">) {
  return <h2 className={cn("text-lg font-semibold leading-none tracking-tight", className)} {...props} />;
}

export function DialogDescription({ className, ...props }: ComponentProps<"p">) {
  return <p className={cn("text-sm text-muted-foreground", className)} {...props} />;
}

/** The cross in the top right corner; the caller supplies `onClick`. */
export function DialogClose({ className, ...props }: ComponentProps<"button">) {
  return (
    <button
      type="button"
      className={cn(
        "absolute right-4 top-4 rounded-sm opacity-70 transition-opacity hover:opacity-100",
        "focus:outline-none focus:ring-2 focus:ring-ring focus:ring-offset-2 focus:ring-offset-background",
        className,
      )}
      {...props}
    >
      <X className="size-4" />
      <span className="sr-only">Close</span>
    </button>
  );
}
