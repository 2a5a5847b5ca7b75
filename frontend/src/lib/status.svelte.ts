// What the backend tells every page about itself: whether the start-up re-index still runs
// (the list then shows only part of the vault, unless the index was found to hold the vault's
// files already: over an unchanged vault it does from the start), whether it failed or left files out, and why
// capture from the browser extension is not running, if it is not, and what was done about a
// damaged index and a damaged knowledge graph. Asked once when the application starts (statusReady settles then, also
// when the asking fails), then followed through the backend's events and the extension page's
// status polls.
import * as api from "./api";
import type { ExtensionStatus } from "./types";

export const backendStatus = $state({
  reindexing: false,
  // The running re-index's list and search are whole already; kept as it was when the re-index
  // ends, so that a page knows its list needs no refill.
  listWhole: false,
  reindexFailed: false,
  reindexSkipped: 0,
  captureError: null as string | null,
  indexNotice: null as string | null,
  graphNotice: null as string | null,
});

// The re-index events heard so far. The backend changes its re-index state before the event
// leaves, so an answer that arrives after such an event heard since it was asked for may have
// been read before that change: its re-index members are stale.
let reindexEvents = 0;

// Asks for the status; the answer's members reach `backendStatus` unless stale or, when it
// comes, no longer `wanted`.
export async function askStatus(wanted: () => boolean = () => true): Promise<ExtensionStatus> {
  const eventsBefore = reindexEvents;
  const status = await api.extensionStatus();
  if (wanted()) takeStatus(status, reindexEvents !== eventsBefore);
  return status;
}

// Takes the window's members of an extension status answer; `staleReindex` keeps its re-index
// members out.
function takeStatus(status: ExtensionStatus, staleReindex: boolean): void {
  if (!staleReindex) {
    backendStatus.reindexing = status.vault_reindexing ?? false;
    backendStatus.listWhole = status.vault_list_whole ?? false;
    backendStatus.reindexFailed = status.vault_reindex_failed ?? false;
    backendStatus.reindexSkipped = status.vault_reindex_skipped ?? 0;
  }
  backendStatus.captureError = status.capture_error ?? null;
  backendStatus.indexNotice = status.index_notice ?? null;
  backendStatus.graphNotice = status.graph_notice ?? null;
}

let ready: Promise<void> = Promise.resolve();
export const statusReady = () => ready;

// Starts following (listening before asking, so no change falls between); returns the
// function that stops.
export function followBackendStatus(): () => void {
  const stops = [
    api.onVaultReindexing((payload) => {
      reindexEvents += 1;
      backendStatus.listWhole = payload.whole;
      // A late word that the list is whole may follow the end's: it brings no re-index back.
      if (!payload.whole) backendStatus.reindexing = true;
    }),
    api.onVaultReindexed((payload) => {
      reindexEvents += 1;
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
    api.onIndexNotice((payload) => (backendStatus.indexNotice = payload.notice ?? null)),
  ];
  ready = askStatus().then(() => {}, () => {});
  return () => stops.forEach((stop) => stop());
}
