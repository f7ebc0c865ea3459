/** Placeholder page. */
export function DashboardPage() {
  return (
    <div className="p-6">
      <h2 className="text-2xl font-bold">Dashboard</h2>
    </div>
  );
}
