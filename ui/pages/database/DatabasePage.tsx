/** Placeholder page. */
export function DatabasePage() {
  return (
    <div className="p-6">
      <h2 className="text-2xl font-bold">Database</h2>
    </div>
  );
}
