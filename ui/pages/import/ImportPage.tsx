import { useState } from "react";
import { Database, FileText } from "lucide-react";

import { Button } from "../../components";
import { PdfImportTab } from "./PdfImportTab";
import { PortaCountTab } from "./PortaCountTab";
import { useCsvImport } from "./useCsvImport";
import { usePdfQueue } from "./usePdfQueue";

type Tab = "pdf" | "portacount";

/** Records from report PDFs (sent to the core in batches) and from the PortaCount software's CSV export. */
export function ImportPage() {
  const [tab, setTab] = useState<Tab>("pdf");
  const queue = usePdfQueue();
  const csv = useCsvImport();
  return (
    <div className="space-y-6 p-6">
      <div>
        <h2 className="text-2xl font-bold">Import Records</h2>
        <p className="text-muted-foreground">Import face fit test data from PDF files or PortaCount exports</p>
      </div>
      <div className="flex gap-2 border-b pb-2">
        <Button data-active={tab === "pdf"} variant={tab === "pdf" ? "default" : "ghost"} onClick={() => setTab("pdf")}>
          <FileText />
          PDF Import
        </Button>
        <Button
          data-active={tab === "portacount"}
          variant={tab === "portacount" ? "default" : "ghost"}
          onClick={() => setTab("portacount")}
        >
          <Database />
          PortaCount Import
        </Button>
      </div>
      {tab === "pdf" ? <PdfImportTab q={queue} /> : <PortaCountTab c={csv} />}
    </div>
  );
}
