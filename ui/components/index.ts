/**
 * The UI primitives. Every one renders one element (or the structure its file describes), passes extra
 * attributes and handlers on, takes a `ref` where it is one element, and merges a caller's `className`
 * over its own (the caller wins on conflicts). Colours come from the palette tokens in styles.css
 * (bg-primary, text-muted-foreground, bg-chart-1 ...), which follow `data-theme` on the root element.
 *
 *   import { Button, Card, CardHeader, CardTitle, CardContent } from "../../components";
 *   <Button variant="outline" size="sm" disabled={busy}>{busy ? <Loader2 className="animate-spin" /> : <Download />}Export</Button>
 *
 * Button: variant default|destructive|outline|secondary|ghost|link, size default|sm|lg|icon; `buttonClasses`
 *   dresses a link as a button. Badge: variant default|secondary|destructive|outline|success|warning.
 * Dialog: `open`/`onOpenChange` (a click on the dimmed area or Escape calls onOpenChange(false); the focus
 *   moves in and returns to the opener on closing, `useModalFocus` for a layer of its own); inside it
 *   DialogContent > DialogHeader (DialogTitle, DialogDescription), DialogFooter, DialogClose (give it onClick).
 * Select: `value`/`onValueChange`/`disabled`; SelectTrigger > SelectValue, SelectContent > SelectItem value=.
 * Progress: `value`, `max` (fill clamped to 0..100 %). Separator: `orientation`, `decorative`.
 * Checkbox: `checked` or `defaultChecked`, `onCheckedChange`. Switch: `checked`, `onCheckedChange`.
 */
export { cn } from "./cn";
export { Button, buttonClasses, type ButtonProps, type ButtonSize, type ButtonVariant } from "./Button";
export { Badge, type BadgeProps, type BadgeVariant } from "./Badge";
export { Card, CardContent, CardDescription, CardFooter, CardHeader, CardTitle } from "./Card";
export {
  Dialog, DialogClose, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, type DialogProps,
  useModalFocus,
} from "./Dialog";
export { Label } from "./Label";
export { Select, SelectContent, SelectItem, SelectTrigger, SelectValue, type SelectProps } from "./Select";
export { ScrollArea } from "./ScrollArea";
export { Progress, progressPercent, type ProgressProps } from "./Progress";
export { Input } from "./Input";
export { Separator, type SeparatorProps } from "./Separator";
export { Checkbox, type CheckboxProps } from "./Checkbox";
export { Switch, type SwitchProps } from "./Switch";
