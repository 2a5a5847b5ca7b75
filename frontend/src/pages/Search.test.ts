import { describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Search from "./Search.svelte";
import { setBridge } from "../lib/bridge";
import { resetPagesAfterEach } from "../lib/page_testing";
import type { SearchHit } from "../lib/types";

resetPagesAfterEach();

function hits(count: number): SearchHit[] {
  return Array.from({ length: count }, (_, i) => ({
    conversation_id: `c${i % 7}`, platform: "claude", title: `会话 ${i % 7} 🚀`, file_path: `/v/c${i % 7}.md`,
    snippet: `<mark>rsync</mark> run ${i}`, role: "user", rank: -i,
  }));
}

describe("search page", () => {
  it("says when the answer was cut and how many it shows", async () => {
    for (const [found, shown, cut] of [[150, 100, true], [101, 100, true], [100, 100, false], [3, 3, false]] as const) {
      const asked: unknown[] = [];
      setBridge({
        invoke: (cmd, args) => {
          asked.push(args);
          if (cmd !== "cmd_search") return Promise.reject(`Command ${cmd} not found`);
          return Promise.resolve(hits(Math.min(found, (args?.limit as number) ?? found)));
        },
        listen: () => () => {},
      });
      let input: HTMLInputElement | undefined;
      const page = mount(Search, { target: document.body, props: { onopen: () => {}, input } });
      const box = document.querySelector<HTMLInputElement>("[data-testid=search-input]")!;
      box.value = "rsync";
      box.dispatchEvent(new Event("input"));
      document.querySelector("form")!.dispatchEvent(new Event("submit", { cancelable: true }));
      await vi.waitFor(() => expect(document.querySelector("[data-testid=search-summary]")).not.toBeNull());
      flushSync();
      expect(asked).toEqual([{ query: "rsync", limit: 101 }]);
      expect(document.querySelectorAll("[data-testid=search-hit]").length).toBe(shown);
      expect(document.querySelector("[data-testid=search-summary]")!.textContent!.trim())
        .toBe(`${shown} messages in ${Math.min(shown, 7)} conversations`);
      const notice = document.querySelector("[data-testid=search-cut]");
      expect(notice?.textContent?.trim() ?? null).toBe(
        cut ? "Only the best 100 matching messages are shown; more match. Add words to narrow the search." : null);
      unmount(page);
    }
  });
});
