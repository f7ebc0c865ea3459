import { Separator } from "../components";
import { SignatureLibrary } from "./SignatureLibrary";
import { StampLibrary } from "./StampLibrary";
import { TextTool } from "./TextTool";

export function PdfEditorSidebar() {
  return (
    <aside className="w-64 shrink-0 overflow-y-auto border-r bg-sidebar-background">
      <div className="flex flex-col gap-6 p-4">
        <StampLibrary />
        <Separator />
        <SignatureLibrary />
        <Separator />
        <TextTool />
      </div>
    </aside>
  );
}
