import type { ComponentProps } from "react";

import { cn } from "./cn";

export interface SwitchProps extends Omit<ComponentProps<"input">, "type"> {
  onCheckedChange?: (checked: boolean) => void;
}

/** An on/off track over a hidden native checkbox (role "switch"); its position follows `checked`. */
export function Switch({ className, checked, onCheckedChange, onChange, ...props }: SwitchProps) {
  const on = Boolean(checked);
  return (
    <label className="inline-flex cursor-pointer items-center has-[:disabled]:cursor-not-allowed has-[:disabled]:opacity-50">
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
          "inline-flex h-5 w-9 shrink-0 items-center rounded-full border-2 border-transparent shadow-sm transition-colors",
          "peer-focus-visible:ring-2 peer-focus-visible:ring-ring peer-focus-visible:ring-offset-2 peer-focus-visible:ring-offset-background",
          on ? "bg-primary" : "bg-input",
          className,
        )}
      >
        <span
          className={cn(
            "pointer-events-none block size-4 rounded-full bg-background shadow-lg transition-transform",
            on ? "translate-x-4" : "translate-x-0",
          )}
        />
      </span>
    </label>
  );
}
