// What the backend tells every page about itself: whether the start-up re-index still runs
// (the list then shows only part of the vault), whether it failed or left files out, and why
// capture from the browser extension is not running, if it is not, and what was done about a
// damaged index. Asked once when the application starts (statusReady settles then, also
// when the asking fails), then followed through the backend's events and the extension page's
// status polls.
import * as api from "./api";
import type { ExtensionStatus } from "./types";

export const backendStatus = $state({
  reindexing: false,
  reindexFailed: false,
  reindexSkipped: 0,
  captureError: null as string | null,
  indexNotice: null as string | null,
});

// Takes the window's members of an extension status answer.
export function takeStatus(status: ExtensionStatus): void {
  backendStatus.reindexing = status.vault_reindexing ?? false;
  backendStatus.reindexFailed = status.vault_reindex_failed ?? false;
  backendStatus.reindexSkipped = status.vault_reindex_skipped ?? 0;
  backendStatus.captureError = status.capture_error ?? null;
  backendStatus.indexNotice = status.index_notice ?? null;
}

let ready: Promise<void> = Promise.resolve();
export const statusReady = () => ready;

// Starts following (listening before asking, so no change falls between); returns the
// function that stops.
export function followBackendStatus(): () => void {
  const stops = [
    api.onVaultReindexed((payload) => {
      backendStatus.reindexing = false;
      // A rebuild after damage ends with this event too; its notice comes with the status.
      api.extensionStatus().then(
        (status) => (backendStatus.indexNotice = status.index_notice ?? null),
        () => {},
      );
      backendStatus.reindexFailed = !payload.ok;
      backendStatus.reindexSkipped = payload.skipped ?? 0;
    }),
    api.onIngestServerFailed((payload) => (backendStatus.captureError = payload.error)),
  ];
  ready = api.extensionStatus().then(takeStatus, () => {});
  return () => stops.forEach((stop) => stop());
}
