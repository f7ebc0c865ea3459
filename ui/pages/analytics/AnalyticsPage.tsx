/** Placeholder page. */
export function AnalyticsPage() {
  return (
    <div className="p-6">
      <h2 className="text-2xl font-bold">Analytics</h2>
    </div>
  );
}
