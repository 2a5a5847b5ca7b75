// The page's one door to the backend: window.__NUSK__, which the shell's initialisation
// script publishes. Only the typed modules (api.ts, window.ts) call it.

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (event: BridgeEvent<unknown>) => void): () => void;
  // Set by the shell only when the loopback server runs on another port than 18241.
  ingestOrigin?: string;
}

declare global {
  interface Window {
    __NUSK__?: Bridge;
  }
}

let override: Bridge | null = null;

// Tests hand in a bridge of their own; null restores the window's.
export function setBridge(bridge: Bridge | null): void {
  override = bridge;
}

export function bridge(): Bridge {
  const found = override ?? window.__NUSK__;
  if (!found) throw new Error("The backend bridge is missing: this page runs outside Nusk");
  return found;
}

// The loopback server's origin, where saved images are served from.
export function ingestOrigin(): string {
  return (override ?? window.__NUSK__)?.ingestOrigin ?? "http://127.0.0.1:18241";
}

// The backend rejects with its error text (a JSON string); anything else is shown as JSON.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// Runs `work`; `report` then hears "" when it succeeded, or the text of its error.
export async function reporting(work: () => Promise<unknown>, report: (error: string) => void) {
  try {
    await work();
    report("");
  } catch (e) {
    report(errorText(e));
  }
}
