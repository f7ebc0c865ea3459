// The framework's dialog, file-system and app-information services as the pages call them. A path the user picks in one
// of these dialogs is what the core then lets the page read, list or hand to a command.
import { invoke } from "./bridge";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: FileFilter[];
  title?: string;
}

/** The open dialog: nothing (cancelled), one path or a list of paths. */
export function openDialog(options: OpenOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

/** The save dialog: the chosen path, or null when cancelled. */
export function saveDialog(options: { defaultPath?: string; filters?: FileFilter[] }): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { options });
}

export interface AskOptions {
  title: string;
  kind: "info" | "warning" | "error";
  /** Labels of the yes and no buttons in the desktop window (the browser's own box has its own). */
  okLabel?: string;
  cancelLabel?: string;
}

/** The yes/no question; true for yes. */
export function ask(message: string, options: AskOptions): Promise<boolean> {
  return invoke<boolean>("plugin:dialog|ask", { message, ...options });
}

export interface DirEntry {
  name: string;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
}

/** The entries directly inside a folder. */
export function readDir(path: string): Promise<DirEntry[]> {
  return invoke<DirEntry[]>("plugin:fs|read_dir", { path });
}

/** The application's version from the app-information service. */
export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}
