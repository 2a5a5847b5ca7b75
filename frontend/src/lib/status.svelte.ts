// What the backend tells every page about itself: whether the start-up re-index still runs
// (the list then shows only part of the vault) and why capture from the browser extension is not
// running, if it is not. Asked once when the application starts (statusReady settles then, also
// when the asking fails), then followed through the backend's events and the extension page's
// status polls.
import * as api from "./api";
import type { ExtensionStatus } from "./types";

export const backendStatus = $state({
  reindexing: false,
  captureError: null as string | null,
});

// Takes the window's members of an extension status answer.
export function takeStatus(status: ExtensionStatus): void {
  backendStatus.reindexing = status.vault_reindexing ?? false;
  backendStatus.captureError = status.capture_error ?? null;
}

let ready: Promise<void> = Promise.resolve();
export const statusReady = () => ready;

// Starts following (listening before asking, so no change falls between); returns the
// function that stops.
export function followBackendStatus(): () => void {
  const stops = [
    api.onVaultReindexed(() => (backendStatus.reindexing = false)),
    api.onIngestServerFailed((payload) => (backendStatus.captureError = payload.error)),
  ];
  ready = api.extensionStatus().then(takeStatus, () => {});
  return () => stops.forEach((stop) => stop());
}
