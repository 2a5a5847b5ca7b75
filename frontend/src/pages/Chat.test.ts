import { describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Chat from "./Chat.svelte";
import { setBridge } from "../lib/bridge";
import { resetPagesAfterEach, settle } from "../lib/page_testing";
import type { AppConfig } from "../lib/types";

resetPagesAfterEach();

function config(provider: string, model: string): AppConfig {
  return { model_assignments: { chat: [{ provider, model }] } } as unknown as AppConfig;
}

describe("chat page", () => {
  it("sends to the model saved in Settings and shows each tool's result folded under its call", async () => {
    const sent: Record<string, unknown>[] = [];
    setBridge({
      invoke: (cmd, args) => {
        if (cmd === "cmd_get_config") return Promise.resolve(config("anthropic", "old-model"));
        if (cmd === "cmd_list_models") return Promise.resolve([]);
        if (cmd === "cmd_agent_chat") {
          sent.push((args as { request: Record<string, unknown> }).request);
          return Promise.resolve({
            content: "Two conversations.",
            iterations: 2,
            tool_executions: [{ tool_name: "search_vault", arguments: { q: "kiln" }, result: "2 hits: 陶芸 ✓" }],
          });
        }
        return Promise.reject(`Command ${cmd} not found`);
      },
      listen: () => () => {},
    });
    // jsdom lays nothing out: the log's scrolling is watched through its scrollTo.
    const scrolled = vi.fn();
    HTMLElement.prototype.scrollTo = scrolled as unknown as typeof HTMLElement.prototype.scrollTo;
    const page = mount(Chat, { target: document.body });
    await vi.waitFor(() =>
      expect((document.querySelector("[data-testid=chat-model]") as HTMLInputElement).value).toBe("old-model"));

    // Settings saved with another chat model: the page follows it without a restart.
    page.settingsSaved(config("openai", "new-model"));
    flushSync();
    expect((document.querySelector("[data-testid=chat-provider]") as HTMLSelectElement).value).toBe("openai");
    // Saving unrelated settings keeps a model the user typed on the page.
    const field = document.querySelector("[data-testid=chat-model]") as HTMLInputElement;
    field.value = "typed-model";
    field.dispatchEvent(new Event("input"));
    page.settingsSaved(config("openai", "new-model"));
    flushSync();
    expect(field.value).toBe("typed-model");
    page.settingsSaved(config("openai", "new-model-2"));
    flushSync();

    const draft = document.querySelector("[data-testid=chat-draft]") as HTMLTextAreaElement;
    draft.value = "How many kiln chats?";
    draft.dispatchEvent(new Event("input"));
    flushSync();
    await settle();
    scrolled.mockClear();
    (document.querySelector("[data-testid=chat-send]") as HTMLButtonElement).click();
    await settle();
    expect(sent.map((r) => [r.platform, r.model])).toEqual([["openai", "new-model-2"]]);
    await vi.waitFor(() => expect(document.querySelector("[data-testid=chat-log]")?.textContent).toContain("Two conversations."));
    await vi.waitFor(() => expect(scrolled).toHaveBeenCalled()); // the new answer is brought into view
    const tool = document.querySelector("[data-testid=chat-tool]") as HTMLDetailsElement;
    expect(tool.querySelector("summary")?.textContent).toBe("✓ search_vault");
    expect(tool.querySelector("[data-testid=chat-tool-result]")?.textContent).toBe("2 hits: 陶芸 ✓");
    unmount(page);
  });
});
