// The shell operations the pages use: moving, resizing, minimising, maximising and closing the
// frameless window, and opening addresses in the system browser. They go through the same
// bridge as the commands, by their "plugin:" names; the shell's table admits exactly these.
import { bridge } from "./bridge";

export type ResizeEdge =
  | "East" | "North" | "NorthEast" | "NorthWest" | "South" | "SouthEast" | "SouthWest" | "West";

function op<T = null>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(`plugin:window|${name}`, args) as Promise<T>;
}

export const minimize = () => op("minimize");
export const toggleMaximize = () => op("toggle_maximize");
export const close = () => op("close");
export const startDragging = () => op("start_dragging");
export const startResizeDragging = (edge: ResizeEdge) => op("start_resize_dragging", { value: edge });
export const setPosition = (x: number, y: number) => op("set_position", { x, y });
export const setSize = (width: number, height: number) => op("set_size", { width, height });
export const isMaximized = () => op<boolean>("is_maximized");
export const outerPosition = () => op<{ x: number; y: number }>("outer_position");

// Opens `url` with the system's handler; the shell refuses anything but mail, telephone and
// web addresses.
export const openUrl = (url: string) =>
  bridge().invoke("plugin:opener|open_url", { url }) as Promise<null>;

// Any shell operation by name, for the pages that need to show a refusal.
export const shellOperation = (name: string, args: Record<string, unknown> = {}) =>
  bridge().invoke(name, args);

// Drags files out of the window (the shell hands them out only from the vault); answers when
// the drop ends.
export const dragFilesOut = (files: string[], image: string | null = null) =>
  bridge().invoke("plugin:drag|start_drag", { item: files, image }) as Promise<{ result: "dropped" | "cancelled" }>;
