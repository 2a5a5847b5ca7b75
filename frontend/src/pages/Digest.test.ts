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

// A backend of cards: each command is recorded, with its arguments, and answered from `cards`.
function backend(cards: ReturnType<typeof card>[], failing: Record<string, string> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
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
        case "cmd_get_suggested_projects": return Promise.resolve([]);
        case "cmd_idle_summarizer_status":
          return Promise.resolve({ halted: false, halted_at: null, last_success_at: null,
            bad_state_started_at: null, auto_halt_days: 3, digest_auto_summarize: true });
        default: return Promise.reject(`Command ${cmd} not found`);
      }
    },
    listen: () => () => {},
  });
  return calls;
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
