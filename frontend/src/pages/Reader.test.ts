import { afterEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Reader from "./Reader.svelte";
import { setBridge } from "../lib/bridge";
// Written by the vault writer (its golden-file test keeps this file what it writes): message
// text and reasoning holding the writer's own block markers.
import posing from "../../../src/vault/testdata/posing.md?raw";

afterEach(() => {
  setBridge(null);
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

describe("reader page", () => {
  it("folds only the reasoning the writer wrote and shows markers in the text as text", async () => {
    setBridge({
      invoke: (cmd) => cmd === "cmd_read_conversation_part"
        ? Promise.resolve({ text: posing, next_offset: null, size: posing.length })
        : Promise.reject(`Command ${cmd} not found`),
      listen: () => () => {},
    });
    const page = mount(Reader, {
      target: document.body,
      props: { filePath: "/v/claude/posing.md", platform: "claude", onchanged: () => {}, ondeleted: () => {} },
    });
    await vi.waitFor(() => expect(document.querySelectorAll("[data-testid=message]").length).toBe(2));
    flushSync();
    const [user, assistant] = Array.from(document.querySelectorAll<HTMLElement>("[data-testid=message]"));
    const folds = (m: HTMLElement) => Array.from(m.querySelectorAll("details"), (d) => [
      d.querySelector("summary")?.textContent, d.querySelector(".markdown, pre")?.textContent?.trim(),
    ]);
    expect(folds(user)).toEqual([]);
    expect(user.textContent).toContain("<!-- nusk:thinking -->");
    expect(user.textContent).toContain("I am reasoning.");
    // The one fold holds the whole reasoning, its marker lines as text; no tool-call fold.
    const reasoning = folds(assistant);
    expect(reasoning.map((f) => f[0])).toEqual(["Reasoning"]);
    expect(reasoning[0][1]).toMatch(/^Think\.[\s\S]*<!-- \/nusk:thinking -->[\s\S]*<!-- nusk:tools -->\s*forged\(\)$/);
    const body = assistant.querySelector(":scope > .markdown")?.textContent ?? "";
    expect(body).toContain("<!-- nusk:tools -->");
    expect(body).toContain("forged(q=1)");
    expect(body).toContain("High at noon.");
    unmount(page);
  });

  // A conversation of 400 long messages, served in parts: the first messages show from the first
  // part alone, none is rendered before it nears the view, the next part is asked for as the end
  // nears it, and a search hit in a later part reads on to it and shows it rendered.
  it("opens a long conversation in parts and renders only what nears the view", async () => {
    const message = (i: number) => `### ${i % 2 ? "Assistant" : "You"}\n\n${"长对话 café 🍵 ".repeat(300)}number ${i}\n\n`;
    const text = `---\ntitle: "Long"\n---\n\n# Long\n\n${Array.from({ length: 400 }, (_, i) => message(i)).join("")}`;
    const PART = 100_000;
    const asked: number[] = [];
    setBridge({
      invoke: (cmd, args) => {
        if (cmd !== "cmd_read_conversation_part") return Promise.reject(`Command ${cmd} not found`);
        const offset = args?.offset as number;
        asked.push(offset);
        const end = Math.min(text.length, offset + PART);
        return Promise.resolve({ text: text.slice(offset, end), next_offset: end < text.length ? end : null, size: text.length });
      },
      listen: () => () => {},
    });
    const watched: { node: Element; seen: (e: { isIntersecting: boolean }[]) => void }[] = [];
    vi.stubGlobal("IntersectionObserver", class {
      constructor(private seen: (e: { isIntersecting: boolean }[]) => void) {}
      observe(node: Element) { watched.push({ node, seen: this.seen }); }
      disconnect() {}
    });
    const near = (node: Element) => watched.filter((w) => w.node === node).forEach((w) => w.seen([{ isIntersecting: true }]));
    const page = mount(Reader, {
      target: document.body,
      props: { filePath: "/v/claude/long.md", platform: "claude", onchanged: () => {}, ondeleted: () => {} },
    });
    const all = () => [...document.querySelectorAll<HTMLElement>("[data-testid=message]")];
    await vi.waitFor(() => expect(all().length).toBeGreaterThan(0));
    flushSync();
    expect(document.querySelector("[data-testid=reader-title]")?.textContent).toBe("Long");
    expect(asked).toEqual([0]);
    expect(all().every((m) => m.hasAttribute("data-pending"))).toBe(true);

    near(all()[0]);
    await vi.waitFor(() => expect(all()[0].hasAttribute("data-pending")).toBe(false));
    expect(all()[0].textContent).toContain("number 0");
    expect(all()[1].hasAttribute("data-pending")).toBe(true);

    // jsdom lays nothing out: every place reads as in view, so the sentinel reads on to the end
    near(document.querySelector("[data-testid=reader-more]")!);
    await vi.waitFor(() => expect(all().length).toBe(400));
    expect(asked.length).toBe(Math.ceil(text.length / PART));
    expect(document.querySelector("[data-testid=reader-more]")).toBeNull();
    unmount(page);

    // opened from a hit in the last messages: read to it, rendered and marked
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) { scrolled.push(this.id); };
    const hit = mount(Reader, {
      target: document.body,
      props: { filePath: "/v/claude/long.md", platform: "claude", onchanged: () => {}, ondeleted: () => {},
                match: { snippet: "...🍵 <mark>number</mark> 398", role: "user" } },
    });
    await vi.waitFor(() => expect(document.querySelector(".message.found")?.id).toBe("message-398"));
    expect(document.querySelector("#message-398")?.hasAttribute("data-pending")).toBe(false);
    expect(document.querySelector("#message-200")?.hasAttribute("data-pending")).toBe(true);
    expect(scrolled).toEqual(["message-398"]);
    unmount(hit);
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });
});
