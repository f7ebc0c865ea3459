import { Card, CardContent, CardHeader, CardTitle } from "../../components";

const ABOUT =
  "Velnor is an all-in-one business management platform for face fit testers. It provides tools for importing PDF test results, organizing records in a searchable database, analytics and insights, and cloud backup with multi-device sync for seamless data management across all your devices. All your data is securely stored and accessible from any device with internet access..";

const FEATURES: [heading: string, items: string[]][] = [
  [
    "Core",
    [
      "Single and bulk PDF import with auto-scan folder monitoring and automatic processing",
      "Searchable database with advanced filtering, multi-select and batch operations",
      "Theme system (Light/Dark/System)",
      "Export to Excel, CSV or back to original PDF format with batch options",
      "PortaCount Database import (8030/8040) with automatic field mapping",
    ],
  ],
  ["Analytics & Insights", ["Dashboard with interactive charts", "Pass rate and performance analytics", "Due date calendar heatmap"]],
  [
    "Cloud Features",
    [
      "Secure multi-device database synchronization across platforms and devices",
      "Cloud backup (manual & scheduled) with restore functionality",
      "Automatic updates",
    ],
  ],
];

/** The product and its features, in fixed text. */
export function AboutPage() {
  return (
    <div className="flex max-w-2xl flex-col gap-6 p-6">
      <div className="flex flex-col items-center gap-2 text-center">
        <div className="mb-2 flex size-20 items-center justify-center rounded-2xl bg-primary/10">
          {/* 30 px, not 36: at 36 px the letters fill the 80 px tile from edge to edge. */}
          <span className="text-3xl font-bold tracking-tight text-primary">VLN</span>
        </div>
        <h2 className="text-2xl font-bold text-foreground">Velnor</h2>
        <p className="text-muted-foreground">Face Fit Test Record Management</p>
      </div>

      <Card>
        <CardHeader>
          <CardTitle className="text-lg">About</CardTitle>
        </CardHeader>
        <CardContent>
          <p className="text-sm text-muted-foreground">{ABOUT}</p>
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle className="text-lg">Features</CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          {FEATURES.map(([heading, items]) => (
            <div key={heading}>
              <h3 className="mb-2 text-sm font-medium text-foreground">{heading}</h3>
              <ul className="flex flex-col gap-1 text-sm text-muted-foreground">
                {items.map((item) => (
                  <li key={item} className="flex gap-2">
                    <span className="text-primary">•</span>
                    <span>{item}</span>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </CardContent>
      </Card>

      <Card>
        <CardContent className="pt-6">
          <p className="text-center text-xs text-muted-foreground">Made by the Velnor team</p>
        </CardContent>
      </Card>
    </div>
  );
}
