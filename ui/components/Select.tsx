import {
  Children, cloneElement, createContext, isValidElement, useContext, useState,
  type ComponentProps, type ReactElement, type ReactNode,
} from "react";
import { ChevronDown } from "lucide-react";

import { cn } from "./cn";

/**
 * A pick list. The caller owns the value:
 *
 *   <Select value={range} onValueChange={setRange}>
 *     <SelectTrigger><SelectValue>{label}</SelectValue></SelectTrigger>
 *     <SelectContent>
 *       <SelectItem value="30">Last 30 days</SelectItem>
 *     </SelectContent>
 *   </Select>
 */
interface SelectState {
  open: boolean;
  setOpen: (open: boolean) => void;
  value: string | undefined;
  onValueChange: ((value: string) => void) | undefined;
  disabled: boolean;
}

const SelectContext = createContext<SelectState | null>(null);

function useSelect(part: string): SelectState {
  const state = useContext(SelectContext);
  if (!state) throw new Error(`${part} must be used within Select`);
  return state;
}

export interface SelectProps {
  value?: string;
  onValueChange?: (value: string) => void;
  disabled?: boolean;
  children?: ReactNode;
}

export function Select({ value, onValueChange, disabled = false, children }: SelectProps) {
  const [open, setOpen] = useState(false);
  return (
    <SelectContext.Provider value={{ open, setOpen, value, onValueChange, disabled }}>
      <div className="relative">
        {Children.map(children, (child) =>
          isValidElement(child) ? cloneElement(child as ReactElement<{ disabled?: boolean }>, { disabled }) : child,
        )}
      </div>
    </SelectContext.Provider>
  );
}

export function SelectTrigger({ className, children, disabled, onClick, ...props }: ComponentProps<"button">) {
  const select = useSelect("SelectTrigger");
  const off = Boolean(disabled) || select.disabled;
  return (
    <button
      type="button"
      aria-haspopup="listbox"
      aria-expanded={select.open}
      disabled={off}
      className={cn(
        "flex h-9 w-full items-center justify-between rounded-md border border-input bg-transparent px-3 py-2 text-sm shadow-sm",
        "focus:outline-none focus:ring-1 focus:ring-ring disabled:cursor-not-allowed disabled:opacity-50",
        className,
      )}
      onClick={(e) => {
        onClick?.(e);
        if (!off) select.setOpen(!select.open);
      }}
      {...props}
    >
      {children}
      <ChevronDown className="size-4 shrink-0 opacity-50" />
    </button>
  );
}

export function SelectValue({ className, ...props }: ComponentProps<"span">) {
  return <span className={cn("truncate", className)} {...props} />;
}

export function SelectContent({
  className,
  disabled: _disabled,
  ...props
}: ComponentProps<"div"> & { disabled?: boolean }) {
  const select = useSelect("SelectContent");
  if (!select.open) return null;
  return (
    <>
      <div data-select-backdrop="" className="fixed inset-0 z-40" onClick={() => select.setOpen(false)} />
      <div
        role="listbox"
        className={cn(
          "absolute left-0 top-full z-50 mt-1 max-h-80 w-full min-w-[8rem] overflow-y-auto",
          "rounded-md border bg-popover p-1 text-popover-foreground shadow-md",
          className,
        )}
        {...props}
      />
    </>
  );
}

export interface SelectItemProps extends ComponentProps<"div"> {
  value: string;
}

export function SelectItem({ value, className, onClick, ...props }: SelectItemProps) {
  const select = useSelect("SelectItem");
  const selected = select.value === value;
  return (
    <div
      role="option"
      aria-selected={selected}
      className={cn(
        "relative flex w-full cursor-pointer select-none items-center rounded-sm px-2 py-1.5 text-sm",
        "hover:bg-accent hover:text-accent-foreground",
        selected && "bg-accent text-accent-foreground",
        className,
      )}
      onClick={(e) => {
        onClick?.(e);
        select.onValueChange?.(value);
        select.setOpen(false);
      }}
      {...props}
    />
  );
}
