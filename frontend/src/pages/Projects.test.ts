import { describe, expect, it } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Projects from "./Projects.svelte";
import { setBridge } from "../lib/bridge";
import { resetPagesAfterEach, settle } from "../lib/page_testing";

resetPagesAfterEach();

describe("projects page", () => {
  it("shows the curator's stages, a late one included, and links a find by its conversation id", async () => {
    const calls: [string, Record<string, unknown>][] = [];
    const listeners: Record<string, ((e: { event: string; payload: unknown }) => void)[]> = {};
    const deliver = (payload: unknown) =>
      (listeners["suggest-progress"] ?? []).forEach((c) => c({ event: "suggest-progress", payload }));
    let links = [{ conv_id: "a", order: 0, phase: "exploration" }];
    const project = () => ({ conversation_count: links.length, conversations: links, description: "d", id: "p1", name: "Lamps" });
    setBridge({
      invoke(cmd, args = {}) {
        calls.push([cmd, args]);
        switch (cmd) {
          case "cmd_kg_get_projects": return Promise.resolve([project()]);
          case "cmd_list_conversations":
            return Promise.resolve([{ conversation_id: "a", title: "Lamp rooms", file_path: "/v/a.md", platform: "claude" },
              { conversation_id: "b", title: "Fresnel lenses", file_path: "/v/b.md", platform: "claude" }]);
          case "cmd_suggest_project_conversations":
            deliver({ stage: "thinking", iteration: 1 });
            deliver({ stage: "tool_call", tool_name: "recommend_conversation", iteration: 1 });
            return Promise.resolve({ summary: "One more.", recommendations: [
              { conversation_id: "b", file_path: "/v/b.md", title: "Fresnel lenses", reason: "lenses" },
              { conversation_id: "", file_path: "/v/gone.md", title: "Gone", reason: "not indexed" }] });
          case "cmd_link_conversation_to_project":
            links = [...links, { conv_id: args.conversationId as string, order: 0, phase: "exploration" }];
            return Promise.resolve(null);
          default: return Promise.reject(`Command ${cmd} not found`);
        }
      },
      listen(name, callback) {
        (listeners[name] ??= []).push(callback);
        return () => { listeners[name] = listeners[name].filter((c) => c !== callback); };
      },
    });
    const page = mount(Projects, { target: document.body });
    await settle();
    document.querySelector<HTMLButtonElement>("[data-testid=project-curate]")!.click();
    await settle();
    deliver({ stage: "done", iteration: 2 }); // after the command's answer
    flushSync();
    const stages = [...document.querySelectorAll<HTMLElement>("[data-testid=curator-stage]")].map((e) => e.dataset.stage);
    expect(stages).toEqual(["thinking", "tool_call", "done"]);
    expect(calls.find(([cmd]) => cmd === "cmd_suggest_project_conversations")?.[1])
      .toEqual({ projectId: "p1", name: "Lamps", description: "d" });

    const buttons = document.querySelectorAll<HTMLButtonElement>("[data-testid=recommendation-link]");
    expect([...buttons].map((b) => b.disabled)).toEqual([false, true]); // an unindexed file cannot be linked
    buttons[0].click();
    await settle();
    expect(calls.find(([cmd]) => cmd === "cmd_link_conversation_to_project")?.[1]).toEqual({ projectId: "p1", conversationId: "b" });
    expect(document.querySelector("[data-testid=project-count]")?.textContent).toBe("2 conversations");
    expect(document.querySelectorAll("[data-testid=recommendation-linked]").length).toBe(1);
    unmount(page);
    expect(listeners["suggest-progress"]).toEqual([]);
  });

  it("after the vault is cleared, shows a link whose conversation is gone as missing, and says when a name is taken", async () => {
    const opened: string[] = [];
    const lamps = { conversation_count: 2, description: "", id: "p1", name: "Lamps",
      conversations: [{ conv_id: "a", order: 0, phase: "design" }, { conv_id: "gone-id", order: 1, phase: "design" }] };
    setBridge({
      invoke(cmd) {
        switch (cmd) {
          case "cmd_kg_get_projects": return Promise.resolve([lamps]);
          case "cmd_list_conversations":
            return Promise.resolve([{ conversation_id: "a", title: "Lamp rooms", file_path: "/v/a.md", platform: "claude" }]);
          default: return Promise.reject(`Command ${cmd} not found`);
        }
      },
      listen: () => () => {},
    });
    const page = mount(Projects, { target: document.body, props: { onopen: (path: string) => opened.push(path) } });
    await settle();
    const items = [...document.querySelectorAll<HTMLElement>("[data-testid=project-conversation]")];
    expect(items.map((i) => i.textContent?.includes("gone-id"))).toEqual([false, false]); // no raw id shown
    expect(items[1].querySelector("[data-testid=project-missing]")?.textContent).toContain("No longer in the vault");
    expect(items[1].querySelector("button.link")).toBeNull();
    items[0].querySelector<HTMLButtonElement>("button.link")!.click();
    expect(opened).toEqual(["/v/a.md"]);
    expect(document.querySelector("[data-testid=project-count]")?.textContent)
      .toBe("1 conversation (1 more no longer in the vault)");

    expect(document.querySelector("[data-testid=project-duplicate-note]")).toBeNull();
    const field = document.querySelector<HTMLInputElement>("[data-testid=project-new-name]")!;
    field.value = " lamps ";
    field.dispatchEvent(new Event("input"));
    flushSync();
    expect(document.querySelector("[data-testid=project-duplicate-note]")?.textContent).toContain('named "Lamps" exists already');
    unmount(page);
  });

  it("shows the projects before the vault's rows answer, then their titles, never a link as missing meanwhile", async () => {
    let answerRows: (rows: unknown[]) => void = () => {};
    const lamps = { conversation_count: 2, description: "", id: "p1", name: "灯台 🚨",
      conversations: [{ conv_id: "a", order: 0, phase: "design" }, { conv_id: "gone-id", order: 1, phase: "design" }] };
    setBridge({
      invoke(cmd) {
        if (cmd === "cmd_kg_get_projects") return Promise.resolve([lamps]);
        if (cmd === "cmd_list_conversations") return new Promise((resolve) => (answerRows = resolve));
        return Promise.reject(`Command ${cmd} not found`);
      },
      listen: () => () => {},
    });
    const page = mount(Projects, { target: document.body });
    await settle();
    expect(document.querySelector("[data-testid=project-count]")?.textContent).toBe("2 conversations");
    expect(document.querySelectorAll("[data-testid=project-conversation-loading]").length).toBe(2);
    expect(document.querySelector("[data-testid=project-missing]")).toBeNull();
    answerRows([{ conversation_id: "a", title: "Lamp rooms", file_path: "/v/a.md", platform: "claude" }]);
    await settle();
    expect(document.querySelector("[data-testid=project-conversation] button.link")?.textContent?.trim()).toBe("Lamp rooms");
    expect(document.querySelectorAll("[data-testid=project-missing]").length).toBe(1);
    expect(document.querySelector("[data-testid=project-count]")?.textContent)
      .toBe("1 conversation (1 more no longer in the vault)");
    unmount(page);
  });
});
