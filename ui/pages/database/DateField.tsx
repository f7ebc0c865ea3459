import type { ComponentProps } from "react";

import { Input, cn } from "../../components";

/**
 * A date field that shows nothing but its placeholder while empty and not focused: some web views (WebKitGTK)
 * draw today's date into an empty date field, which reads like a filter in force.
 */
export function DateField({ value, className, ...props }: Omit<ComponentProps<"input">, "type"> & { value: string }) {
  return (
    <span className="relative inline-flex">
      <Input type="date" data-empty={value === "" ? "" : undefined} className={cn("date-field", className)} value={value} {...props} />
      {value === "" && (
        <span aria-hidden="true" className="date-field-placeholder pointer-events-none absolute inset-y-0 left-3 flex items-center text-sm text-muted-foreground">
          Any date
        </span>
      )}
    </span>
  );
}
