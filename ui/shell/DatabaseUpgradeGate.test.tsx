import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const getDatabaseStatus = vi.fn();
vi.mock("../api/api", () => ({ api: { getDatabaseStatus: (...a: unknown[]) => getDatabaseStatus(...a) } }));

const { DatabaseUpgradeGate, UPGRADE_POLL_MS } = await import("./DatabaseUpgradeGate");

const upgrading = (done: number, total: number) => ({ upgrading: true, done, total });
const READY = { upgrading: false, done: 0, total: 0 };

beforeEach(() => {
  vi.useFakeTimers();
  getDatabaseStatus.mockReset();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function renderGate() {
  return render(
    <DatabaseUpgradeGate>
      <p>the application</p>
    </DatabaseUpgradeGate>,
  );
}

describe("DatabaseUpgradeGate", () => {
  it("shows nothing until the status is read, then the application when no upgrade runs", async () => {
    let answer!: (s: unknown) => void;
    getDatabaseStatus.mockReturnValue(new Promise((r) => (answer = r)));
    const { container } = renderGate();
    expect(container.innerHTML).toBe("");
    await act(async () => answer(READY));
    expect(screen.getByText("the application")).toBeTruthy();
    expect(getDatabaseStatus).toHaveBeenCalledTimes(1);
  });

  it("shows the upgrade screen with its progress while the upgrade runs, asking again until it has ended", async () => {
    getDatabaseStatus
      .mockResolvedValueOnce(upgrading(0, 0))
      .mockResolvedValueOnce(upgrading(300, 1200))
      .mockResolvedValueOnce(READY);
    renderGate();
    await act(async () => {});
    expect(screen.getByText("Updating the database (one time)…")).toBeTruthy();
    expect(screen.queryByText("the application")).toBeNull();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("0");

    await act(async () => vi.advanceTimersByTime(UPGRADE_POLL_MS));
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe("300");
    expect(bar.getAttribute("aria-valuemax")).toBe("1200");
    expect((bar.firstElementChild as HTMLElement).style.width).toBe("25%");

    await act(async () => vi.advanceTimersByTime(UPGRADE_POLL_MS));
    expect(screen.getByText("the application")).toBeTruthy();
    expect(screen.queryByText("Updating the database (one time)…")).toBeNull();
    await act(async () => vi.advanceTimersByTime(10 * UPGRADE_POLL_MS));
    expect(getDatabaseStatus).toHaveBeenCalledTimes(3);
  });

  it("shows the application when the status cannot be read", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    getDatabaseStatus.mockRejectedValue("Command get_database_status not found");
    renderGate();
    await act(async () => {});
    expect(screen.getByText("the application")).toBeTruthy();
    expect(error).toHaveBeenCalledWith("Failed to read the database status:", "Command get_database_status not found");
  });
});
