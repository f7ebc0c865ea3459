import type { ComponentProps } from "react";

import { cn } from "./cn";

export interface SwitchProps extends Omit<ComponentProps<"input">, "type"> {
  onCheckedChange?: (checked: boolean) => void;
}

/**
 * An on/off track over a hidden native checkbox (role "switch"); its position follows `checked`. Off, the track
 * is outlined and its knob drawn in the muted-foreground colour, so that an off switch stands out from the card.
 * The label is the hidden checkbox's positioning parent, so the checkbox stays where the track is.
 */
export function Switch({ className, checked, onCheckedChange, onChange, ...props }: SwitchProps) {
  const on = Boolean(checked);
  return (
    <label className="relative inline-flex cursor-pointer items-center has-[:disabled]:cursor-not-allowed has-[:disabled]:opacity-50">
      <input
        type="checkbox"
        role="switch"
        className="peer sr-only"
        checked={on}
        onChange={(e) => {
          onChange?.(e);
          onCheckedChange?.(e.target.checked);
        }}
        {...props}
      />
      <span
        aria-hidden="true"
        className={cn(
          "inline-flex h-5 w-9 shrink-0 items-center rounded-full border-2 shadow-sm transition-colors",
          "peer-focus-visible:ring-2 peer-focus-visible:ring-ring peer-focus-visible:ring-offset-2 peer-focus-visible:ring-offset-background",
          on ? "border-transparent bg-primary" : "border-muted-foreground bg-input",
          className,
        )}
      >
        <span
          className={cn(
            "pointer-events-none block rounded-full shadow-lg transition-transform",
            on ? "size-4 translate-x-4 bg-background" : "ml-0.5 size-3 translate-x-0 bg-muted-foreground",
          )}
        />
      </span>
    </label>
  );
}
