/** Placeholder page. */
export function PdfEditorPage() {
  return (
    <div className="p-6">
      <h2 className="text-2xl font-bold">PDF Editor</h2>
    </div>
  );
}
