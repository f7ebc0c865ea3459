// A page whose code is a chunk of its own, shown once the chunk is in (nothing until then). Unlike a
// suspending lazy component, whose reveal the renderer holds back for a fixed while after the blank frame,
// the page mounts, and starts its own requests, as soon as its code has arrived.
import { type ComponentType, useEffect, useState } from "react";

export function chunkPage(load: () => Promise<ComponentType>): ComponentType {
  let loaded: ComponentType | null = null;
  let loading: Promise<ComponentType> | null = null;
  const loadOnce = () =>
    (loading ??= load().then(
      (page) => (loaded = page),
      (e: unknown) => {
        loading = null;
        throw e;
      },
    ));

  return function ChunkPage() {
    const [Page, setPage] = useState<ComponentType | null>(() => loaded);
    const [failure, setFailure] = useState<{ error: unknown } | null>(null);
    useEffect(() => {
      if (Page) return;
      let live = true;
      loadOnce().then(
        (page) => live && setPage(() => page),
        (error: unknown) => live && setFailure({ error }),
      );
      return () => {
        live = false;
      };
    }, [Page]);
    // A chunk that cannot be had goes to the page's error boundary, as a lazy page's would.
    if (failure) throw failure.error;
    return Page ? <Page /> : null;
  };
}
