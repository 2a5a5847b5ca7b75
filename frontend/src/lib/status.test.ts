import { afterEach, describe, expect, it } from "vitest";
import { setBridge, type Bridge } from "./bridge";
import { askStatus, backendStatus, followBackendStatus, statusReady } from "./status.svelte";

afterEach(() => setBridge(null));

const status = (reindexing: boolean, skipped: number) => ({
  connected: false, last_seen_ms: null, capture_error: null, vault_reindexing: reindexing,
  vault_reindex_failed: false, vault_reindex_skipped: skipped, index_notice: null,
});

// A bridge whose status answers the test hands out one at a time.
function bridgeWithHeldAnswers() {
  const answers: ((value: unknown) => void)[] = [];
  const listeners: Record<string, ((e: { event: string; payload: unknown }) => void)[]> = {};
  const bridge: Bridge = {
    invoke: (cmd) =>
      cmd === "cmd_extension_status"
        ? new Promise((resolve) => answers.push(resolve))
        : Promise.reject(`Command ${cmd} not found`),
    listen(name, callback) {
      (listeners[name] ??= []).push(callback);
      return () => { listeners[name] = listeners[name].filter((c) => c !== callback); };
    },
  };
  const send = (event: string, payload: unknown) =>
    (listeners[event] ?? []).forEach((c) => c({ event, payload }));
  const end = (payload: unknown) => send("vault_reindexed", payload);
  return { bridge, answers, end, send };
}

describe("backend status", () => {
  it("an answer read before the re-index ended, arriving after its end, does not bring the re-index back", async () => {
    const { bridge, answers, end } = bridgeWithHeldAnswers();
    setBridge(bridge);
    const stop = followBackendStatus();
    end({ ok: true, skipped: 3 }); // the end's event overtakes the first answer
    const [first, forTheNotice] = answers.splice(0);
    first(status(true, 0));
    forTheNotice(status(false, 3));
    await statusReady();
    expect([backendStatus.reindexing, backendStatus.reindexSkipped]).toEqual([false, 3]);

    // a re-index begun later (a rebuild after damage) is taken from an answer asked after the end
    const later = askStatus();
    answers.pop()!(status(true, 0));
    await later;
    expect(backendStatus.reindexing).toBe(true);
    // and an answer no longer wanted changes nothing
    const unwanted = askStatus(() => false);
    answers.pop()!(status(false, 5));
    await unwanted;
    expect([backendStatus.reindexing, backendStatus.reindexSkipped]).toEqual([true, 0]);
    stop();
  });

  it("a word that the list is whole outlives its re-index's end and an answer read before it", async () => {
    const { bridge, answers, send, end } = bridgeWithHeldAnswers();
    setBridge(bridge);
    const stop = followBackendStatus();
    send("vault_reindexing", { whole: true }); // overtakes the first answer, read before it
    answers.pop()!({ ...status(true, 0), vault_list_whole: false });
    await statusReady();
    expect([backendStatus.reindexing, backendStatus.listWhole]).toEqual([true, true]);
    end({ ok: true, skipped: 0 });
    send("vault_reindexing", { whole: true }); // a late word brings no re-index back
    expect([backendStatus.reindexing, backendStatus.listWhole]).toEqual([false, true]);
    send("vault_reindexing", { whole: false }); // a re-index begun again fills the list anew
    expect([backendStatus.reindexing, backendStatus.listWhole]).toEqual([true, false]);
    answers.splice(0).forEach((answer) => answer(status(false, 0)));
    stop();
  });

  it("a repair's notice follows its events: what it does, then what it did", async () => {
    const { bridge, answers, send } = bridgeWithHeldAnswers();
    setBridge(bridge);
    const stop = followBackendStatus();
    answers.pop()!(status(false, 0));
    await statusReady();
    send("index_notice", { notice: "The search index was damaged (SQL logic error); it was made anew" });
    expect(backendStatus.indexNotice).toBe("The search index was damaged (SQL logic error); it was made anew");
    send("index_notice", { notice: null });
    expect(backendStatus.indexNotice).toBeNull();
    stop();
  });
});
