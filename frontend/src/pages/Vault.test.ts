import { afterEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Vault from "./Vault.svelte";
import { setBridge, type Bridge } from "../lib/bridge";
import { followBackendStatus } from "../lib/status.svelte";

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

  // A first sync sends thousands of conversations at once: the page applies them from their
  // events in one step, reads no file, and its counts add up to the whole.
  it("takes a burst of arrivals in one step without reading their files", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("ResizeObserver", class { observe() {} unobserve() {} disconnect() {} });
    const calls: string[] = [];
    const { emit } = fakeBridge({
      cmd_list_conversations: () => (calls.push("list"), [row("old", "claude"), row("moved", "claude")]),
      cmd_get_conversation: () => (calls.push("read"), "---\nmessages: 9\n---\n"),
    });
    const page = mount(Vault, { target: document.body });
    await settle();
    calls.length = 0;
    const mark = vi.spyOn(performance, "mark");
    const platforms = ["claude", "chatgpt", "gemini"];
    for (let i = 0; i < 300; i++) {
      const platform = platforms[i % 3];
      emit("vault_conversation_ingested", {
        conversation_id: `c${i}`, platform, title: `茶 ${i} café 🍵`, file_path: `/v/${platform}/c${i}.md`,
        skipped: false, model: "m", message_count: i, created_at: null,
        updated_at: `2026-02-01T10:${String(i % 60).padStart(2, "0")}:00Z`,
      });
    }
    // the conversation "moved" comes back under another name; an unchanged one changes nothing
    emit("vault_conversation_ingested", {
      conversation_id: "moved", platform: "chatgpt", title: "Moved", file_path: "/v/chatgpt/moved-2.md",
      skipped: false, model: null, message_count: 4, created_at: null, updated_at: "2026-03-01T00:00:00Z",
    });
    emit("vault_conversation_ingested", {
      conversation_id: "old", platform: "claude", title: "old", file_path: "/v/claude/old.md", skipped: true,
    });
    await settle();
    const count = (id: string) => document.querySelector(`[data-testid="${id}"] .count`)?.textContent;
    expect([count("platform-all"), count("platform-claude"), count("platform-chatgpt"), count("platform-gemini")])
      .toEqual(["302", "101", "101", "100"]);
    expect(calls).toEqual([]);
    expect(mark.mock.calls.filter(([name]) => name === "nusk-vault-arrivals").length).toBe(1);
    const first = document.querySelector("[data-testid=conversation-row]");
    expect(first?.getAttribute("data-path")).toBe("/v/chatgpt/moved-2.md");
    expect(first?.textContent?.replace(/\s+/g, " ")).toContain("chatgpt · 4 messages");
    unmount(page);
  });

  // Over an unchanged vault the backend finds the index whole soon after the start, long before
  // its re-index has read every file again.
  it("ends the notice when the index is found whole, without waiting for the re-index's end", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("ResizeObserver", class { observe() {} unobserve() {} disconnect() {} });
    const listed = [row("a", "claude"), row("b", "chatgpt")];
    let lists = 0;
    let answer: (rows: unknown) => void = () => {};
    let held = false;  // the next list's answer waits
    const { emit } = fakeBridge({
      cmd_extension_status: () => ({ connected: false, last_seen_ms: null, vault_reindexing: true, vault_list_whole: false }),
      cmd_list_conversations: () => (lists++, held ? new Promise((resolve) => (answer = resolve)) : listed),
    });
    const stop = followBackendStatus();
    const page = mount(Vault, { target: document.body });
    await settle();
    const notice = () => document.querySelector("[data-testid=vault-reindexing]");
    const count = () => document.querySelector("[data-testid=platform-all] .count")?.textContent;
    const paths = () => [...document.querySelectorAll("[data-testid=conversation-row]")]
      .map((r) => r.getAttribute("data-path"));
    expect([lists, count(), notice() !== null]).toEqual([1, "2", true]);

    held = true;
    emit("vault_reindexing", { whole: true });
    await settle();
    // the list is asked for once more, the notice kept until it answers
    expect(lists).toBe(2);
    expect(notice()).not.toBeNull();
    emit("vault_conversation_ingested", {
      conversation_id: "新", platform: "claude", title: "新しい café 🚀", file_path: "/v/claude/新.md",
      skipped: false, model: null, message_count: 2, created_at: null, updated_at: "2026-03-01T00:00:00Z",
    });
    await settle();
    answer(listed);  // read before the capture
    await settle();
    expect([count(), notice()]).toEqual(["3", null]);
    // the end asks for nothing more: the capture stays, and no notice comes back meanwhile
    emit("vault_reindexed", { ok: true, skipped: 0 });
    await settle();
    expect([lists, count(), notice()]).toEqual([2, "3", null]);
    expect(paths()).toContain("/v/claude/新.md");

    // a re-index begun again (the check replaced the index) fills the list anew, and says so
    held = false;
    emit("vault_reindexing", { whole: false });
    await settle();
    expect(notice()).not.toBeNull();
    emit("vault_reindexed", { ok: true, skipped: 0 });
    await settle();
    expect([lists, notice()]).toEqual([3, null]);
    unmount(page);
    stop();
  });

  it("keeps a conversation captured while the list is asked for, when a list without it answers", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("ResizeObserver", class { observe() {} unobserve() {} disconnect() {} });
    let answer: (rows: unknown) => void = () => {};
    let listed: unknown[] | null = null;  // null: the answer waits
    const { emit } = fakeBridge({
      cmd_list_conversations: () => listed ?? new Promise((resolve) => (answer = resolve)),
    });
    const page = mount(Vault, { target: document.body });
    await settle();
    const count = (id: string) => document.querySelector(`[data-testid="${id}"] .count`)?.textContent;
    const paths = () => [...document.querySelectorAll("[data-testid=conversation-row]")]
      .map((r) => r.getAttribute("data-path"));
    emit("vault_conversation_ingested", {
      conversation_id: "新", platform: "claude", title: "新しい café 🚀", file_path: "/v/claude/新.md",
      skipped: false, model: null, message_count: 2, created_at: null, updated_at: "2026-03-01T00:00:00Z",
    });
    await settle();
    expect(count("platform-all")).toBe("1");
    // The whole list, asked for before the capture landed, answers without it.
    answer([row("a", "claude"), row("b", "chatgpt")]);
    await settle();
    expect([count("platform-all"), count("platform-claude"), count("platform-chatgpt")]).toEqual(["3", "2", "1"]);
    expect(paths()).toContain("/v/claude/新.md");
    // The list asked for after the re-index holds it: it is there once.
    listed = [row("a", "claude"), row("b", "chatgpt"), { ...row("新", "claude"), file_path: "/v/claude/新.md" }];
    emit("vault_reindexed", { ok: true });
    await settle();
    expect(count("platform-all")).toBe("3");
    expect(paths().filter((p) => p === "/v/claude/新.md").length).toBe(1);
    unmount(page);
  });
});
