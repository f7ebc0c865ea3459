/** Placeholder page. */
export function ImportPage() {
  return (
    <div className="p-6">
      <h2 className="text-2xl font-bold">Import</h2>
    </div>
  );
}
