// The updater's shell operations and the program's version, as the Settings page uses them.
import { bridge } from "./bridge";

export interface UpdateOffer {
  version: string;
  current_version: string;
  date: string;
  notes: string;
  url: string;
}

export interface UpdateProgress {
  received: number;
  total: number | null;
}

export const PROGRESS_EVENT = "nusk://update-progress";

export const appVersion = () => bridge().invoke("plugin:app|version") as Promise<string>;
// The newer version the update server offers, or null when this one is up to date.
export const checkForUpdate = () => bridge().invoke("plugin:updater|check") as Promise<UpdateOffer | null>;
// Downloads the offer of the last check, verifies its signature and replaces the program.
export const downloadAndInstall = () =>
  bridge().invoke("plugin:updater|download_and_install") as Promise<null>;
// Ends the running check or download; it then fails as cancelled.
export const cancelUpdate = () => bridge().invoke("plugin:updater|cancel") as Promise<null>;
export const restart = () => bridge().invoke("plugin:process|restart") as Promise<null>;

// The version installed by this run and waiting for a restart, kept for the program's life
// whatever the panel shows meanwhile (another check, a failure, a visit to another page).
let waiting: string | null = null;
export const installedUpdate = () => waiting;
export function noteInstalled(version: string | null) {
  waiting = version;
}

export function onUpdateProgress(handler: (progress: UpdateProgress) => void): () => void {
  return bridge().listen(PROGRESS_EVENT, (event) => handler(event.payload as UpdateProgress));
}

// The share of the download done, from 0 to 1; null while the size is unknown.
export function progressShare(progress: UpdateProgress | null): number | null {
  if (!progress || !progress.total) return null;
  return Math.min(1, progress.received / progress.total);
}
