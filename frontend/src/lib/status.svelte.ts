// What the backend tells every page about itself: whether the start-up re-index still runs
// (the list then shows only part of the vault) and why capture from the browser extension is not
// running, if it is not. Followed from the application's start, so a page opened later knows.
import * as api from "./api";

export const backendStatus = $state({
  reindexing: false,
  captureError: null as string | null,
});

// Starts following; returns the function that stops.
export function followBackendStatus(): () => void {
  const stops = [
    api.onVaultReindexing(() => (backendStatus.reindexing = true)),
    api.onVaultReindexed(() => (backendStatus.reindexing = false)),
    api.onIngestServerFailed((payload) => (backendStatus.captureError = payload.error)),
  ];
  return () => stops.forEach((stop) => stop());
}
