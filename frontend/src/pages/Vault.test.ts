import { afterEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Vault from "./Vault.svelte";
import { setBridge, type Bridge } from "../lib/bridge";

const row = (id: string, platform: string) => ({
  conversation_id: id, platform, title: id, file_path: `/v/${platform}/${id}.md`, message_count: 1,
  indexed_at: "2026-01-01T00:00:00Z", created_at: null, updated_at: null,
});

afterEach(() => {
  setBridge(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

describe("vault page", () => {
  it("lists the whole vault again, counts by platform included, once the start-up re-index ends", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("ResizeObserver", class { observe() {} unobserve() {} disconnect() {} });
    let listed = [row("a", "claude")];  // what the index held when the window opened
    const listeners: Record<string, ((e: { event: string; payload: unknown }) => void)[]> = {};
    const bridge: Bridge = {
      invoke: (cmd) => cmd === "cmd_list_conversations" ? Promise.resolve(listed) : Promise.reject(`Command ${cmd} not found`),
      listen(name, callback) {
        (listeners[name] ??= []).push(callback);
        return () => { listeners[name] = listeners[name].filter((c) => c !== callback); };
      },
    };
    setBridge(bridge);
    const page = mount(Vault, { target: document.body });
    await vi.runAllTimersAsync();
    flushSync();
    const count = (id: string) => document.querySelector(`[data-testid="${id}"] .count`)?.textContent;
    expect(count("platform-all")).toBe("1");

    listed = [row("a", "claude"), row("b", "claude"), row("c", "chatgpt")];
    (listeners["vault_reindexed"] ?? []).forEach((c) => c({ event: "vault_reindexed", payload: { ok: true } }));
    await vi.runAllTimersAsync();
    flushSync();
    expect([count("platform-all"), count("platform-claude"), count("platform-chatgpt")]).toEqual(["3", "2", "1"]);

    unmount(page);
    expect(listeners["vault_reindexed"]).toEqual([]);
  });
});
