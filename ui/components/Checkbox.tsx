import { useState, type ComponentProps } from "react";
import { Check } from "lucide-react";

import { cn } from "./cn";

export interface CheckboxProps extends Omit<ComponentProps<"input">, "type"> {
  onCheckedChange?: (checked: boolean) => void;
}

/**
 * A 16 px box over a hidden native checkbox (which gets the ref and every other attribute); controlled with
 * `checked`, or uncontrolled with `defaultChecked`. Extra classes go to the box. The label is the hidden checkbox's
 * positioning parent, so the checkbox stays where the box is.
 */
export function Checkbox({ className, checked, defaultChecked, onCheckedChange, onChange, ...props }: CheckboxProps) {
  const [own, setOwn] = useState(Boolean(defaultChecked));
  const isChecked = checked ?? own;
  return (
    <label className="relative inline-flex cursor-pointer items-center">
      <input
        type="checkbox"
        className="peer sr-only"
        checked={isChecked}
        onChange={(e) => {
          setOwn(e.target.checked);
          onChange?.(e);
          onCheckedChange?.(e.target.checked);
        }}
        {...props}
      />
      <span
        aria-hidden="true"
        className={cn(
          "flex size-4 shrink-0 items-center justify-center rounded-sm border border-primary shadow-sm",
          "peer-focus-visible:ring-2 peer-focus-visible:ring-ring peer-focus-visible:ring-offset-1 peer-focus-visible:ring-offset-background peer-disabled:cursor-not-allowed peer-disabled:opacity-50",
          isChecked && "bg-primary text-primary-foreground",
          className,
        )}
      >
        {isChecked && <Check data-checkbox-tick="" className="size-3" />}
      </span>
    </label>
  );
}
