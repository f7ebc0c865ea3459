import { render } from "@testing-library/react";
import { useLayoutEffect, useRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { DROP_READY_ATTRIBUTE, FILE_DROP_EVENT, useWindowDrop } from "./useWindowDrop";

const drop = (paths: string[]) =>
  window.dispatchEvent(new CustomEvent("velnor-event", { detail: { event: FILE_DROP_EVENT, payload: { paths, x: 5, y: 5 } } }));

function Target({ onDrop }: { onDrop: (paths: string[]) => void }) {
  const zone = useRef<HTMLDivElement>(null);
  useWindowDrop(zone, onDrop);
  return <div ref={zone} data-testid="zone" />;
}

// Drops as soon as the page has laid out the target, before it is painted.
function DropAtLayout({ paths }: { paths: string[] }) {
  useLayoutEffect(() => {
    drop(paths);
  }, [paths]);
  return null;
}

describe("useWindowDrop in the desktop window", () => {
  beforeEach(() => {
    vi.stubGlobal("location", new URL("velnor://app/"));
    document.elementFromPoint = () => document.querySelector('[data-testid="zone"]');
  });
  afterEach(() => vi.unstubAllGlobals());

  it("hears a drop that comes before the page is painted and marks the target ready while it listens", () => {
    const onDrop = vi.fn();
    const { getByTestId, unmount } = render(
      <>
        <Target onDrop={onDrop} />
        <DropAtLayout paths={["/a/report.pdf"]} />
      </>,
    );
    expect(onDrop).toHaveBeenCalledWith(["/a/report.pdf"]);
    const zone = getByTestId("zone");
    expect(zone.hasAttribute(DROP_READY_ATTRIBUTE)).toBe(true);
    unmount();
    expect(zone.hasAttribute(DROP_READY_ATTRIBUTE)).toBe(false);
    drop(["/a/later.pdf"]);
    expect(onDrop).toHaveBeenCalledTimes(1);
  });
});
