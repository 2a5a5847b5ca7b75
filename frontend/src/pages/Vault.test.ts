import { afterEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Vault from "./Vault.svelte";
import { setBridge, type Bridge } from "../lib/bridge";

const row = (id: string, platform: string) => ({
  conversation_id: id, platform, title: id, file_path: `/v/${platform}/${id}.md`, message_count: 1,
  indexed_at: "2026-01-01T00:00:00Z", created_at: null, updated_at: null,
});
const folder = (name: string, error?: string) => ({
  name, title: null, updated_at: null, path: `/v/${name}`, is_dir: true, children: [],
  ...(error ? { error } : {}),
});

// A bridge whose commands `answers` serves (any other is not found), and a way to send events.
function fakeBridge(answers: Record<string, () => unknown>) {
  const listeners: Record<string, ((e: { event: string; payload: unknown }) => void)[]> = {};
  const bridge: Bridge = {
    invoke: (cmd) => cmd in answers ? Promise.resolve(answers[cmd]()) : Promise.reject(`Command ${cmd} not found`),
    listen(name, callback) {
      (listeners[name] ??= []).push(callback);
      return () => { listeners[name] = listeners[name].filter((c) => c !== callback); };
    },
  };
  setBridge(bridge);
  const emit = (name: string, payload: unknown) =>
    (listeners[name] ?? []).forEach((c) => c({ event: name, payload }));
  return { listeners, emit };
}

async function settle() {
  await vi.runAllTimersAsync();
  flushSync();
}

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
    const { listeners, emit } = fakeBridge({ cmd_list_conversations: () => listed });
    const page = mount(Vault, { target: document.body });
    await settle();
    const count = (id: string) => document.querySelector(`[data-testid="${id}"] .count`)?.textContent;
    expect(count("platform-all")).toBe("1");

    listed = [row("a", "claude"), row("b", "claude"), row("c", "chatgpt")];
    emit("vault_reindexed", { ok: true });
    await settle();
    expect([count("platform-all"), count("platform-claude"), count("platform-chatgpt")]).toEqual(["3", "2", "1"]);

    unmount(page);
    expect(listeners["vault_reindexed"]).toEqual([]);
  });

  it("names the platform folders that cannot be read, until a re-index finds them readable", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("ResizeObserver", class { observe() {} unobserve() {} disconnect() {} });
    let tree = [folder("chatgpt", "Permission denied"), folder("claude"), folder("日本語 é", "Input/output error")];
    const { emit } = fakeBridge({ cmd_list_conversations: () => [row("a", "claude")], cmd_vault_tree: () => tree });
    const page = mount(Vault, { target: document.body });
    await settle();
    const notice = () => document.querySelector('[data-testid="vault-unreadable"]')?.textContent?.replace(/\s+/g, " ");
    expect(notice()).toContain("The vault folders /v/chatgpt (Permission denied), /v/日本語 é (Input/output error) cannot be read");
    expect(notice()).not.toContain("/v/claude");

    tree = [folder("chatgpt", "Permission denied"), folder("claude")];
    emit("vault_reindexed", { ok: true });
    await settle();
    expect(notice()).toContain("The vault folder /v/chatgpt (Permission denied) cannot be read: the re-index and Clear pass over it");

    tree = [folder("chatgpt"), folder("claude")];
    emit("vault_reindexed", { ok: true });
    await settle();
    expect(notice()).toBeUndefined();
    unmount(page);
  });
});
