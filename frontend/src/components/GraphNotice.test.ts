import { afterEach, describe, expect, it } from "vitest";
import { flushSync, mount, tick, unmount } from "svelte";
import GraphNotice from "./GraphNotice.svelte";
import { setBridge, type Bridge } from "../lib/bridge";
import { backendStatus } from "../lib/status.svelte";

afterEach(() => {
  setBridge(null);
  backendStatus.graphNotice = null;
  document.body.innerHTML = "";
});

describe("graph notice", () => {
  it("asks for the status when the page opens and says what a recovery of the graph did", async () => {
    let notice: string | null = null;
    let asked = 0;
    const bridge: Bridge = {
      invoke: (cmd) => {
        if (cmd !== "cmd_extension_status") return Promise.reject(`Command ${cmd} not found`);
        asked += 1;
        return Promise.resolve({ connected: false, last_seen_ms: null, capture_error: null, vault_reindexing: false,
                                 vault_reindex_failed: false, vault_reindex_skipped: 0, index_notice: null,
                                 graph_notice: notice });
      },
      listen: () => () => {},
    };
    setBridge(bridge);
    const text = () => document.body.textContent?.replace(/\s+/g, " ").trim();
    let view = mount(GraphNotice, { target: document.body });
    await tick();
    await Promise.resolve();
    flushSync();
    expect(asked).toBe(1);
    expect(text()).toBe("");
    unmount(view);

    // A repair while the window was open: the next opening of the page shows it.
    notice = "The knowledge graph's files were damaged (…) and a new graph was made from what could be read. " +
      "Carried over: 40 projects, 120 project links. The damaged copy is kept as kg.db.broken-20261217T101500Z in the data folder.";
    view = mount(GraphNotice, { target: document.body });
    await tick();
    await Promise.resolve();
    flushSync();
    expect(asked).toBe(2);
    expect(document.querySelector("[data-testid=graph-notice]")?.textContent).toBe(notice);
    unmount(view);
  });
});
