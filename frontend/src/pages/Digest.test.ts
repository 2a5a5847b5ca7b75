import { describe, expect, it } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Digest from "./Digest.svelte";
import { setBridge } from "../lib/bridge";
import { resetPagesAfterEach, settle } from "../lib/page_testing";

const card = (id: string, seen: string | null) => ({
  conversation_id: id, platform: "claude", title: `Title ${id}`, model: null, message_count: 2,
  file_path: `/v/claude/${id}.md`, preview: null, updated_at: "2026-01-02 10:00:00", created_at: null,
  status: "active", reason: "unfinished", summary: null, last_role: "user", days_inactive: 2,
  snoozed_until: null, project_id: null, project_name: null, project_hint: null, key_topics: null,
  is_unresolved: true, attention_reason: null, seen_at: seen, topics: null,
});

const runningStatus = {
  halted: false, halted_at: null, last_success_at: null, bad_state_started_at: null, auto_halt_days: 3,
  digest_auto_summarize: true, last_error: null, last_error_kind: null, last_error_at: null, paused_until: null,
  waiting: [],
};

// A backend of cards: each command is recorded, with its arguments, and answered from `cards`;
// `pending` are the judged conversations a refresh promotes. `emit` sends a backend event.
function backend(cards: ReturnType<typeof card>[], failing: Record<string, string> = {},
  pending: ReturnType<typeof card>[] = [], status: Record<string, unknown> = runningStatus) {
  const calls: [string, Record<string, unknown>][] = [];
  const listeners: Record<string, ((e: { event: string; payload: unknown }) => void)[]> = {};
  const emit = (name: string) => (listeners[name] ?? []).forEach((c) => c({ event: name, payload: null }));
  const setStatus = (next: Record<string, unknown>) => { status = next; };
  const judge = (more: ReturnType<typeof card>[]) => { pending = [...pending, ...more]; };
  setBridge({
    invoke(cmd, args = {}) {
      calls.push([cmd, args]);
      if (failing[cmd]) return Promise.reject(failing[cmd]);
      switch (cmd) {
        case "cmd_get_digest_items": return Promise.resolve(cards);
        case "cmd_mark_digest_items_seen": return Promise.resolve((args.conversationIds as string[]).length);
        case "cmd_bulk_update_digest_items": {
          const ids = args.conversationIds as string[];
          cards = cards.filter((c) => !ids.includes(c.conversation_id));
          return Promise.resolve(ids.length);
        }
        case "cmd_refresh_digest":
          cards = [...cards, ...pending];
          pending = [];
          return Promise.resolve(cards);
        case "cmd_get_suggested_projects": return Promise.resolve([]);
        case "cmd_idle_summarizer_status": return Promise.resolve(status);
        default: return Promise.reject(`Command ${cmd} not found`);
      }
    },
    listen(name, callback) {
      (listeners[name] ??= []).push(callback);
      return () => { listeners[name] = listeners[name].filter((c) => c !== callback); };
    },
  });
  return Object.assign(calls, { emit, setStatus, judge, listeners });
}

resetPagesAfterEach();

describe("digest page", () => {
  it("marks only the unseen cards seen, and acts on the selected ones with the snooze days", async () => {
    const calls = backend([card("a", null), card("b", "2026-01-03 08:00:00"), card("c", null)]);
    const page = mount(Digest, { target: document.body });
    await settle();
    expect(calls.filter(([cmd]) => cmd === "cmd_mark_digest_items_seen")).toEqual([
      ["cmd_mark_digest_items_seen", { conversationIds: ["a", "c"] }],
    ]);

    const boxes = document.querySelectorAll<HTMLInputElement>("[data-testid=card-select]");
    boxes[0].click();
    boxes[2].click();
    const days = document.querySelector<HTMLInputElement>("[data-testid=snooze-days]")!;
    days.value = "10";
    days.dispatchEvent(new Event("input"));
    flushSync();
    document.querySelector<HTMLButtonElement>("[data-testid=bulk-snooze]")!.click();
    await settle();
    expect(calls.find(([cmd]) => cmd === "cmd_bulk_update_digest_items")).toEqual([
      "cmd_bulk_update_digest_items", { conversationIds: ["a", "c"], action: "snooze", snoozeDays: 10 },
    ]);
    expect([...document.querySelectorAll("[data-testid=card-title]")].map((e) => e.textContent)).toEqual(["Title b"]);
    expect(document.querySelector("[data-testid=digest-notice]")?.textContent).toBe("Snoozed 2 cards.");
    unmount(page);
  });

  it("shows at opening the cards judged while it was closed, and later ones when the summariser says so", async () => {
    const calls = backend([], {}, [card("early", null)]);
    const page = mount(Digest, { target: document.body });
    await settle();
    await settle();
    const titles = () => [...document.querySelectorAll("[data-testid=card-title]")].map((e) => e.textContent);
    expect(titles()).toEqual(["Title early"]);
    expect(calls.filter(([cmd]) => cmd === "cmd_refresh_digest").length).toBe(1);
    calls.judge([card("new", null)]);
    calls.emit("digest_updated");
    await settle();
    await settle();
    expect(titles()).toEqual(["Title early", "Title new"]);
    expect(calls.filter(([cmd]) => cmd === "cmd_refresh_digest").length).toBe(2);
    unmount(page);
    expect(calls.listeners["digest_updated"]).toEqual([]);
  });

  it("says why the summariser fails, with the kind, and until when it pauses", async () => {
    const calls = backend([], {}, [], {
      ...runningStatus, bad_state_started_at: "2026-01-02T10:00:00Z",
      last_error: "[openai/gpt-test] OpenAI digest error 401 Unauthorized: bad key; fallback " +
        "[anthropic/claude-sonnet-4-6] Anthropic API key missing",
      last_error_kind: "auth", last_error_at: "2026-01-02T10:05:00Z",
      waiting: [{ kind: "auth", count: 1 }, { kind: "missing_key", count: 2 }],
    });
    const page = mount(Digest, { target: document.body });
    await settle();
    await settle();
    const text = (id: string) => document.querySelector(`[data-testid=${id}]`)?.textContent ?? "";
    expect(text("summarizer-last-error")).toContain("401 Unauthorized: bad key");
    expect(text("summarizer-waiting").replace(/\s+/g, " ")).toBe("3 conversations are not summarised yet: " +
      "1 because the provider refused the API key (tried again once a key or model is saved in Settings, else " +
      "daily), 2 because no API key for the model is saved (tried again once a key or model is saved in Settings).");
    expect(text("summarizer-status")).toContain("running");
    expect(document.querySelector("[data-testid=summarizer-paused]")).toBeNull();

    calls.setStatus({ ...runningStatus, last_error: "[openai/gpt-test] OpenAI digest error 429 Too Many Requests: slow",
      last_error_kind: "rate_limit", paused_until: "2026-01-02T11:05:00Z" });
    calls.emit("digest_updated");
    await settle();
    await settle();
    expect(text("summarizer-paused")).toContain("paused until");
    expect(document.querySelector("[data-testid=summarizer-waiting]")).toBeNull();
    expect(text("summarizer-status")).not.toContain("running");
    expect(text("summarizer-last-error")).toContain("429 Too Many Requests");
    unmount(page);
  });

  // Conversations waiting on a missing key: one plain sentence, not the internal kind, not the
  // key's error repeated, and no "Nothing waits for you." beneath it.
  it("says in one sentence that conversations wait for a key", async () => {
    backend([], {}, [], {
      ...runningStatus, last_error: "[anthropic/claude-sonnet-4-6] Anthropic API key missing",
      last_error_kind: "missing_key", last_error_at: "2026-01-02T10:05:00Z",
      waiting: [{ kind: "missing_key", count: 18 }],
    });
    const page = mount(Digest, { target: document.body });
    await settle();
    await settle();
    const status = document.querySelector("[data-testid=summarizer-status]")?.textContent?.replace(/\s+/g, " ").trim() ?? "";
    expect(status).toBe("The idle summariser is running. 18 conversations are not summarised yet because no " +
      "API key for the model is saved: they are tried again once a key or model is saved in Settings.");
    expect(document.querySelector("[data-testid=digest-empty]")?.textContent).not.toContain("Nothing waits");
    unmount(page);
  });

  it("shows the backend's error text and keeps the cards", async () => {
    backend([card("a", "seen")], { cmd_bulk_update_digest_items: "Invalid snoozeDays: 90000" });
    const page = mount(Digest, { target: document.body });
    await settle();
    document.querySelector<HTMLInputElement>("[data-testid=card-select]")!.click();
    flushSync();
    document.querySelector<HTMLButtonElement>("[data-testid=bulk-snooze]")!.click();
    await settle();
    expect(document.querySelector("[data-testid=digest-error]")?.textContent).toBe("Invalid snoozeDays: 90000");
    expect(document.querySelectorAll("[data-testid=digest-card]").length).toBe(1);
    unmount(page);
  });
});
