import type { ComponentProps, ReactNode } from "react";
import { Eye, EyeOff } from "lucide-react";

import { Input, cn } from "../../components";

interface IconInputProps extends ComponentProps<"input"> {
  icon: typeof Eye;
  /** A control at the right edge (the show-password toggle). */
  trailing?: ReactNode;
}

/** A text field with an icon at its left edge and, optionally, a control at its right edge. */
export function IconInput({ icon: Icon, trailing, className, ...props }: IconInputProps) {
  return (
    <div className="relative">
      <Icon className="pointer-events-none absolute left-3 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
      <Input className={cn("pl-9", trailing ? "pr-10" : undefined, className)} {...props} />
      {trailing}
    </div>
  );
}

/** The eye button that shows or hides the password fields. */
export function ShowPasswordToggle({ shown, onToggle }: { shown: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      aria-label={shown ? "Hide password" : "Show password"}
      onClick={onToggle}
      className="absolute right-2 top-1/2 flex size-6 -translate-y-1/2 items-center justify-center rounded-sm text-muted-foreground hover:text-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
    >
      {shown ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
    </button>
  );
}
