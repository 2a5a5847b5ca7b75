import { afterEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Reader from "./Reader.svelte";
import { setBridge } from "../lib/bridge";
// Written by the vault writer (its golden-file test keeps this file what it writes): message
// text and reasoning holding the writer's own block markers.
import posing from "../../../src/vault/testdata/posing.md?raw";

afterEach(() => {
  setBridge(null);
  document.body.innerHTML = "";
});

describe("reader page", () => {
  it("folds only the reasoning the writer wrote and shows markers in the text as text", async () => {
    setBridge({
      invoke: (cmd) => cmd === "cmd_get_conversation" ? Promise.resolve(posing) : Promise.reject(`Command ${cmd} not found`),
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
});
