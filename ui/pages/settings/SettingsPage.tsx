/** Placeholder page. */
export function SettingsPage() {
  return (
    <div className="p-6">
      <h2 className="text-2xl font-bold">Settings</h2>
    </div>
  );
}
