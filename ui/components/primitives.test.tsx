import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";

import {
  Button, Checkbox, Dialog, DialogContent, Input, Progress, progressPercent, Select, SelectContent, SelectItem,
  SelectTrigger, SelectValue, Separator, Switch,
} from ".";

function Pick({ disabled = false, onChange = (_: string) => {} }: { disabled?: boolean; onChange?: (v: string) => void }) {
  const [value, setValue] = useState("30");
  return (
    <Select
      value={value}
      disabled={disabled}
      onValueChange={(v) => {
        setValue(v);
        onChange(v);
      }}
    >
      <SelectTrigger>
        <SelectValue>{value}</SelectValue>
      </SelectTrigger>
      <SelectContent>
        <SelectItem value="30">30</SelectItem>
        <SelectItem value="90">90</SelectItem>
      </SelectContent>
    </Select>
  );
}

describe("Select", () => {
  it("opens on the trigger, marks the chosen value, picks an item and closes", () => {
    const onChange = vi.fn();
    render(<Pick onChange={onChange} />);
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(screen.getByRole("button"));
    expect(screen.getByRole("option", { name: "30" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(screen.getByRole("option", { name: "90" }));
    expect(onChange).toHaveBeenCalledWith("90");
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(screen.getByRole("button").textContent).toBe("90");
  });

  it("closes without a change on a click outside the list", () => {
    const onChange = vi.fn();
    const { container } = render(<Pick onChange={onChange} />);
    fireEvent.click(screen.getByRole("button"));
    fireEvent.click(container.querySelector("[data-select-backdrop]")!);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });

  it("neither opens nor changes while disabled", () => {
    const onChange = vi.fn();
    render(<Pick disabled onChange={onChange} />);
    const trigger = screen.getByRole("button") as HTMLButtonElement;
    expect(trigger.disabled).toBe(true);
    fireEvent.click(trigger);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });

  it.each([
    ["SelectTrigger", <SelectTrigger />],
    ["SelectContent", <SelectContent />],
    ["SelectItem", <SelectItem value="x" />],
  ])("%s outside a Select throws", (name, element) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(element)).toThrow(`${name} must be used within Select`);
  });
});

describe("Dialog", () => {
  it("renders nothing while closed", () => {
    render(<Dialog open={false} onOpenChange={() => {}}><DialogContent>Body</DialogContent></Dialog>);
    expect(screen.queryByText("Body")).toBeNull();
  });

  it("closes once on a click on the dimmed area, never on a click inside the content", () => {
    const onOpenChange = vi.fn();
    render(
      <Dialog open onOpenChange={onOpenChange}>
        <DialogContent>
          <p>Body</p>
          <Button>Inside</Button>
        </DialogContent>
      </Dialog>,
    );
    fireEvent.click(screen.getByText("Body"));
    fireEvent.click(screen.getByRole("button", { name: "Inside" }));
    fireEvent.click(screen.getByRole("dialog"));
    expect(onOpenChange).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector("[data-dialog-overlay]")!);
    expect(onOpenChange).toHaveBeenCalledTimes(1);
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it("closes on Escape, takes the focus while open and gives it back to its opener", () => {
    function Opener({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
      return (
        <>
          <Button>Open</Button>
          <Dialog open={open} onOpenChange={onOpenChange}>
            <DialogContent>Body</DialogContent>
          </Dialog>
        </>
      );
    }
    const onOpenChange = vi.fn();
    const { rerender } = render(<Opener open={false} onOpenChange={onOpenChange} />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    rerender(<Opener open onOpenChange={onOpenChange} />);
    expect(document.activeElement).toBe(screen.getByRole("dialog"));
    fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    expect(onOpenChange).not.toHaveBeenCalled();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(onOpenChange).toHaveBeenCalledExactlyOnceWith(false);
    rerender(<Opener open={false} onOpenChange={onOpenChange} />);
    expect(document.activeElement).toBe(opener);
  });

  it("leaves the focus on an autofocus field inside, and no Escape listener once closed", () => {
    const onOpenChange = vi.fn();
    const { rerender } = render(
      <Dialog open onOpenChange={onOpenChange}>
        <DialogContent>
          <Input aria-label="Name" autoFocus />
        </DialogContent>
      </Dialog>,
    );
    expect(document.activeElement).toBe(screen.getByLabelText("Name"));
    rerender(<Dialog open={false} onOpenChange={onOpenChange} />);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onOpenChange).not.toHaveBeenCalled();
  });
});

describe("Progress", () => {
  it.each([
    [50, 100, 50],
    [150, 100, 100],
    [-5, 100, 0],
    [3, 4, 75],
    [0, 0, 0],
    [5, 0, 100],
  ])("value %d of %d fills %d %%", (value, max, percent) => {
    expect(progressPercent(value, max)).toBe(percent);
  });

  it("announces the value unchanged and draws the clamped fill", () => {
    render(<Progress value={150} />);
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe("150");
    expect(bar.getAttribute("aria-valuemin")).toBe("0");
    expect(bar.getAttribute("aria-valuemax")).toBe("100");
    expect((bar.firstElementChild as HTMLElement).style.width).toBe("100%");
  });
});

describe("Checkbox and Switch", () => {
  it("a checkbox shows its tick only while checked and reports each toggle", () => {
    const onCheckedChange = vi.fn();
    const { container } = render(<Checkbox aria-label="pick" onCheckedChange={onCheckedChange} />);
    const tick = () => container.querySelector("[data-checkbox-tick]");
    expect(tick()).toBeNull();
    fireEvent.click(screen.getByLabelText("pick"));
    expect(onCheckedChange).toHaveBeenLastCalledWith(true);
    expect(tick()).not.toBeNull();
    fireEvent.click(screen.getByLabelText("pick"));
    expect(onCheckedChange).toHaveBeenLastCalledWith(false);
    expect(tick()).toBeNull();
  });

  it("a switch reports the new state and follows its checked prop", () => {
    const onCheckedChange = vi.fn();
    const { rerender } = render(<Switch aria-label="sync" checked={false} onCheckedChange={onCheckedChange} />);
    const input = screen.getByRole("switch") as HTMLInputElement;
    fireEvent.click(input);
    expect(onCheckedChange).toHaveBeenCalledWith(true);
    expect(input.checked).toBe(false);
    rerender(<Switch aria-label="sync" checked onCheckedChange={onCheckedChange} />);
    expect(input.checked).toBe(true);
  });
});

describe("class merging and separators", () => {
  it("a caller's classes win over the primitive's own", () => {
    render(<Button className="h-12 bg-destructive">Go</Button>);
    const cls = screen.getByRole("button").className.split(" ");
    expect(cls).toContain("h-12");
    expect(cls).not.toContain("h-9");
    expect(cls).toContain("bg-destructive");
    expect(cls).not.toContain("bg-primary");
  });

  it.each([
    [true, "horizontal", null, "true"],
    [false, "vertical", "separator", null],
  ])("decorative %s, %s: role %s, hidden %s", (decorative, orientation, role, hidden) => {
    const { container } = render(
      <Separator decorative={decorative} orientation={orientation as "horizontal" | "vertical"} />,
    );
    const el = container.firstElementChild!;
    expect(el.getAttribute("role")).toBe(role);
    expect(el.getAttribute("aria-hidden")).toBe(hidden);
  });
});
