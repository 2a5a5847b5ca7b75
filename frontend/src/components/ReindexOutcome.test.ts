import { afterEach, describe, expect, it } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import ReindexOutcome from "./ReindexOutcome.svelte";
import { setBridge, type Bridge } from "../lib/bridge";
import { followBackendStatus, statusReady } from "../lib/status.svelte";

afterEach(() => {
  setBridge(null);
  document.body.innerHTML = "";
});

describe("re-index outcome", () => {
  it("says what the start-up re-index left out, from the status answer and from its end", async () => {
    let notice: string | null = null;
    const listeners: Record<string, ((e: { event: string; payload: unknown }) => void)[]> = {};
    const bridge: Bridge = {
      invoke: (cmd) =>
        cmd === "cmd_extension_status"
          ? Promise.resolve({ connected: false, last_seen_ms: null, capture_error: null, vault_reindexing: false,
                              vault_reindex_failed: false, vault_reindex_skipped: 2, index_notice: notice })
          : Promise.reject(`Command ${cmd} not found`),
      listen(name, callback) {
        (listeners[name] ??= []).push(callback);
        return () => { listeners[name] = listeners[name].filter((c) => c !== callback); };
      },
    };
    setBridge(bridge);
    const stop = followBackendStatus();
    await statusReady();
    const view = mount(ReindexOutcome, { target: document.body });
    flushSync();
    const text = () => document.body.textContent?.replace(/\s+/g, " ").trim();
    expect(text()).toBe("2 conversation files could not be indexed and are missing from the list and the search. The log names them.");

    const end = (payload: unknown) => (listeners["vault_reindexed"] ?? []).forEach((c) => c({ event: "vault_reindexed", payload }));
    end({ ok: true, skipped: 1 });
    flushSync();
    expect(text()).toBe("1 conversation file could not be indexed and is missing from the list and the search. The log names it.");
    end({ ok: false, skipped: 0 });
    flushSync();
    expect(document.querySelector('[data-testid="vault-reindex-failed"]')).not.toBeNull();
    end({ ok: true, skipped: 0 });
    flushSync();
    expect(text()).toBe("");

    // A rebuild after damage: its end brings the notice, which the page then asks for.
    notice = "The index was damaged; it was moved to index.db.broken-20261217T080000Z";
    end({ ok: true, skipped: 0 });
    await statusReady();
    await Promise.resolve();
    flushSync();
    expect(document.querySelector('[data-testid="index-notice"]')?.textContent).toBe(`${notice}.`);

    unmount(view);
    stop();
  });
});
