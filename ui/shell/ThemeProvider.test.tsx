import { act, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeMedia } from "./fakeMedia";

const getSetting = vi.fn();
const saveSetting = vi.fn();
vi.mock("../api/api", () => ({ api: { getSetting: (...a: unknown[]) => getSetting(...a), saveSetting: (...a: unknown[]) => saveSetting(...a) } }));

const { ThemeProvider, useTheme } = await import("./ThemeProvider");

function Probe() {
  const { theme, resolvedTheme, setTheme } = useTheme();
  return (
    <div>
      <span data-testid="theme">{theme}</span>
      <span data-testid="resolved">{resolvedTheme}</span>
      <button onClick={() => setTheme("light")}>light</button>
      <button onClick={() => setTheme("system")}>system</button>
    </div>
  );
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const dataTheme = () => document.documentElement.getAttribute("data-theme");

beforeEach(() => {
  document.documentElement.removeAttribute("data-theme");
  getSetting.mockReset();
  saveSetting.mockReset().mockResolvedValue(null);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("ThemeProvider load", () => {
  it("renders nothing and sets no palette until the saved theme is read", async () => {
    installFakeMedia(false);
    const answer = deferred<string | null>();
    getSetting.mockReturnValue(answer.promise);
    const { container } = render(<ThemeProvider><Probe /></ThemeProvider>);
    expect(getSetting).toHaveBeenCalledWith("theme");
    expect(container.innerHTML).toBe("");
    expect(dataTheme()).toBeNull();
    await act(async () => answer.resolve("light"));
    expect(dataTheme()).toBe("light");
    expect(screen.getByTestId("theme").textContent).toBe("light");
  });

  it.each([
    // saved, system dark?, theme, data-theme
    ["dark", false, "dark", "dark"],
    ["light", true, "light", "light"],
    ["system", true, "system", "dark"],
    ["system", false, "system", "light"],
    ["Dark", false, "dark", "dark"],
    ["LIGHT", false, "dark", "dark"],
    ["blue", false, "dark", "dark"],
    ["", false, "dark", "dark"],
    [null, false, "dark", "dark"],
  ])("saved %j (system dark: %s) gives theme %s and data-theme %s", async (saved, systemDark, theme, applied) => {
    installFakeMedia(systemDark);
    getSetting.mockResolvedValue(saved);
    render(<ThemeProvider><Probe /></ThemeProvider>);
    expect((await screen.findByTestId("theme")).textContent).toBe(theme);
    expect(screen.getByTestId("resolved").textContent).toBe(applied);
    expect(dataTheme()).toBe(applied);
  });

  it("applies the default and writes the failure to the console when the read fails", async () => {
    installFakeMedia(false);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    getSetting.mockRejectedValue("Database error: locked");
    render(<ThemeProvider><Probe /></ThemeProvider>);
    expect((await screen.findByTestId("theme")).textContent).toBe("dark");
    expect(dataTheme()).toBe("dark");
    expect(error).toHaveBeenCalledWith("Failed to load theme:", "Database error: locked");
  });
});

describe("ThemeProvider following the system", () => {
  it("follows the colour scheme both ways while system and stops when another theme is chosen", async () => {
    const media = installFakeMedia(true);
    getSetting.mockResolvedValue("system");
    render(<ThemeProvider><Probe /></ThemeProvider>);
    await screen.findByTestId("theme");
    // The appearance listener is added by an effect that may run after the first paint.
    await waitFor(() => expect(media.listeners.size).toBe(1));
    expect(dataTheme()).toBe("dark");
    act(() => media.set(false));
    expect(dataTheme()).toBe("light");
    expect(screen.getByTestId("resolved").textContent).toBe("light");
    act(() => media.set(true));
    expect(dataTheme()).toBe("dark");

    await act(async () => screen.getByText("light").click());
    expect(dataTheme()).toBe("light");
    expect(media.listeners.size).toBe(0);
    act(() => media.set(true));
    expect(dataTheme()).toBe("light");
    expect(saveSetting).toHaveBeenCalledWith("theme", "light");
  });

  it("keeps a chosen theme applied when saving it fails", async () => {
    installFakeMedia(false);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    getSetting.mockResolvedValue("dark");
    saveSetting.mockRejectedValue("Database error: full");
    render(<ThemeProvider><Probe /></ThemeProvider>);
    await screen.findByTestId("theme");
    await act(async () => screen.getByText("light").click());
    expect(dataTheme()).toBe("light");
    expect(screen.getByTestId("theme").textContent).toBe("light");
    expect(error).toHaveBeenCalledWith("Failed to save theme:", "Database error: full");
  });
});

describe("useTheme", () => {
  it("throws outside a ThemeProvider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useTheme must be used within a ThemeProvider");
  });
});
