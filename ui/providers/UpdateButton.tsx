import { ArrowDown } from "lucide-react";

import { UpdateDialog } from "./UpdateDialog";
import { useUpdate } from "./UpdateProvider";

/** The sidebar's update button between the navigation and the footer, and the update dialog it opens. */
export function UpdateButton() {
  const { updateAvailable, updateInfo, isDownloading, downloadProgress, downloadComplete, showUpdateModal,
    setShowUpdateModal } = useUpdate();
  let text = "";
  if (updateInfo) {
    if (isDownloading && !downloadComplete) text = `Downloading ${downloadProgress}%`;
    else if (downloadComplete) text = `Update v${updateInfo.version} ready`;
    else text = `Update v${updateInfo.version}`;
  }
  return (
    <>
      {updateAvailable && updateInfo && (
        <div className="px-3 pb-2">
          <button
            type="button"
            className="flex w-full items-center gap-2 rounded-md bg-primary/10 px-3 py-2 text-xs font-medium text-primary hover:bg-primary/20"
            onClick={() => setShowUpdateModal(true)}
          >
            <ArrowDown className="size-4" />
            {text}
          </button>
        </div>
      )}
      <UpdateDialog isOpen={showUpdateModal} onClose={() => setShowUpdateModal(false)} />
    </>
  );
}

/** The bold red "!" directly after the version in the sidebar footer while an update is known. */
export function UpdateMark() {
  const { updateAvailable } = useUpdate();
  return updateAvailable ? <span className="font-bold text-destructive-text">!</span> : null;
}
