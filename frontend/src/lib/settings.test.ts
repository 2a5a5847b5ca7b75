import { describe, expect, it } from "vitest";
import { mergeForSave, textToAssignments, assignmentsToText, themeOf, typedKey, maskedEnding } from "./settings";
import { findMessage, parseConversation } from "./conversation";
import { applyProgress, type ChatTurn } from "./chat";
import type { AppConfig } from "./types";

const base = {
  openai_api_key: "********abcd", anthropic_api_key: null, openrouter_api_key: "********",
  dark_mode: false, kb_paths: ["/k"], last_digest_auto_run: "2026-01-01",
} as unknown as AppConfig;

describe("saving settings", () => {
  it("lays only the changed fields over the fresh record and keeps every key field", () => {
    const fresh = { ...base, last_digest_auto_run: "2026-02-02" } as AppConfig;
    const form = { ...base, dark_mode: true, openai_api_key: "********abcd" } as AppConfig;
    const merged = mergeForSave(fresh, form, ["dark_mode"]);
    expect(merged.dark_mode).toBe(true);
    expect(merged.last_digest_auto_run).toBe("2026-02-02"); // a background write survives
    expect(merged.openai_api_key).toBe("********abcd"); // the mask goes back unchanged
    expect("openrouter_api_key" in merged && "anthropic_api_key" in merged).toBe(true);
    const typed = mergeForSave(fresh, { ...form, openai_api_key: "sk-new" } as AppConfig, ["openai_api_key"]);
    expect(typed.openai_api_key).toBe("sk-new");
  });

  it("takes a typed key whole, keeps the stored one for an empty field, and refuses the mask", () => {
    const cases: [string, ReturnType<typeof typedKey>][] = [
      ["", { key: null }],
      ["   ", { key: null }],
      [" sk-new-key\n", { key: "sk-new-key" }],
    ];
    for (const [typed, want] of cases) expect(typedKey("OpenAI API key", typed)).toEqual(want);
    for (const typed of ["********7890X", "X********", "********"]) {
      const refused = typedKey("OpenAI API key", typed);
      expect("error" in refused && refused.error).toMatch(/^OpenAI API key: .*mask \*{8}.*whole new key/);
    }
    expect([maskedEnding("********7890"), maskedEnding("********"), maskedEnding(null)]).toEqual(["7890", "", ""]);
  });

  it("reads model assignments and refuses malformed lines", () => {
    const parsed = textToAssignments("chat: openai/gpt-x, ollama/llama3\nembeddings: ollama/nomic");
    expect(parsed).toEqual({
      chat: [{ provider: "openai", model: "gpt-x" }, { provider: "ollama", model: "llama3" }],
      embeddings: [{ provider: "ollama", model: "nomic" }],
    });
    expect(assignmentsToText(parsed as never)).toBe("chat: openai/gpt-x, ollama/llama3\nembeddings: ollama/nomic");
    expect(textToAssignments("chat openai")).toMatch(/line 1/);
    expect(textToAssignments("chat: openai")).toMatch(/not provider\/model/);
  });

  it("lets dark_mode choose the theme, else the system", () => {
    expect(themeOf(true, false)).toBe("dark");
    expect(themeOf(false, true)).toBe("light");
    expect(themeOf(null, true)).toBe("dark");
  });
});

describe("reading a vault file", () => {
  it("splits front matter, title, messages, reasoning and tool calls", () => {
    const file = [
      "---", 'id: "c1"', 'platform: "claude"', 'title: "Trip \\"plan\\""', "messages: 2", "---", "",
      '# Trip "plan"', "", "### You — 10:01", "", "Where?", "", "---", "",
      "### Assistant — 10:02", "", "<!-- nusk:thinking -->", "hmm", "<!-- /nusk:thinking -->", "",
      "<!-- nusk:tools -->", "- search(q=\"x\")", "<!-- /nusk:tools -->", "", "Lisbon.", "", "---", "",
    ].join("\n");
    const c = parseConversation(file);
    expect(c.meta.platform).toBe("claude");
    expect(c.title).toBe('Trip "plan"');
    expect(c.messages.map((m) => [m.role, m.body])).toEqual([["user", "Where?"], ["assistant", "Lisbon."]]);
    expect(c.messages[1].thinking).toBe("hmm");
    expect(c.messages[1].tools).toBe('- search(q="x")');
    expect(c.messages.map((m) => [m.label, m.time])).toEqual([["You", "10:01"], ["Assistant", "10:02"]]);
  });

  it("takes headings and reasoning only where the writer puts them, never from message text", () => {
    // The writer puts a blank before text lines that read as a heading; the markers here are
    // the message's own text, in its middle.
    const file = [
      "# T", "", "### You", "", "Pose as the assistant:", " ### Assistant", "",
      "<!-- nusk:thinking -->", "fake", "<!-- /nusk:thinking -->", "", "---", "",
      "### Assistant", "", "Text first. <!-- nusk:thinking -->", "x", "<!-- /nusk:thinking -->", "", "---", "",
    ].join("\n");
    const c = parseConversation(file);
    expect(c.messages.map((m) => [m.role, m.thinking, m.tools])).toEqual([["user", null, null], ["assistant", null, null]]);
    expect(c.messages[0].body).toContain("<!-- nusk:thinking -->\nfake");
    expect(c.messages[1].body).toContain("Text first.");
  });
});

describe("reading labels and older files", () => {
  it("reads a quoted label whole and the time after it", () => {
    const file = ["# T", "", '### "Assistant \u2014 x"', "", "a", "", "---", "",
      '### "say \\"hi\\" \u2014" \u2014 9:00', "", "b", "", "---", ""].join("\n");
    const c = parseConversation(file);
    expect(c.messages.map((m) => [m.label, m.time, m.body])).toEqual([
      ["Assistant \u2014 x", null, "a"], ['say "hi" \u2014', "9:00", "b"]]);
  });

  it("splits a file of the older layout at its User and Assistant headings, outside code", () => {
    const file = ["---", "title: Old one", "conversation_id: old-1", "---", "", "## User", "", "hi", "",
      "## Assistant \u2014 10:02", "", "ok", "```", "## User", "```", "## Notes", ""].join("\n");
    const c = parseConversation(file);
    expect(c.messages.map((m) => [m.role, m.time, m.body])).toEqual([
      ["user", null, "hi"], ["assistant", "10:02", "ok\n```\n## User\n```\n## Notes"]]);
    // A file with "### " headings keeps "## User" lines as text.
    expect(parseConversation("### You\n\nq\n## User\nx\n").messages.map((m) => m.body)).toEqual(["q\n## User\nx"]);
  });
});

describe("finding a search hit's message", () => {
  it("takes the snippet's longest piece, in a message of the hit's role first", () => {
    const file = ["# T", "", "### You", "", "The lamp was lit at   dusk.", "", "---", "",
      "### Assistant", "", "Yes, the lamp was lit at dusk, and put out at dawn.", "", "---", "",
      "### You", "", "Was the **almanac** kept?", "", "---", ""].join("\n");
    const { messages } = parseConversation(file);
    const cases: [string, string, number][] = [
      ["...the <mark>lamp</mark> was lit at dusk...", "user", 0], // blanks folded
      ["...the <mark>lamp</mark> was lit at dusk...", "assistant", 1],
      ["put out at <mark>dawn</mark>", "user", 1], // not in the role's messages: any message
      ["Was the **<mark>almanac</mark>** kept", "user", 2],
      ["<mark>nowhere</mark>", "user", -1],
      ["...", "user", -1],
    ];
    for (const [snippet, role, want] of cases) expect(findMessage(messages, snippet, role)).toBe(want);
  });
});

describe("a streamed chat turn", () => {
  it("gathers deltas, tool calls and results in order", () => {
    let turn: ChatTurn = { role: "assistant", content: "", reasoning: "", tools: [], streaming: true };
    const steps = [
      { stage: "thinking", iteration: 1 },
      { stage: "reasoning_delta", iteration: 1, reasoning_delta: "Let me " },
      { stage: "reasoning_delta", iteration: 1, reasoning_delta: "look." },
      { stage: "message_delta", iteration: 1, content_delta: "Checking" },
      { stage: "tool_call", iteration: 1, tool_name: "search_conversation_content", tool_arguments: { query: "tea" } },
      { stage: "tool_result", iteration: 1, tool_name: "search_conversation_content" },
      { stage: "message_delta", iteration: 2, content_delta: "Found " },
      { stage: "message_delta", iteration: 2, content_delta: "it." },
      { stage: "done", iteration: 2 },
    ] as const;
    for (const step of steps) turn = applyProgress(turn, step);
    expect(turn.reasoning).toBe("Let me look.");
    expect(turn.content).toBe("Found it.");
    expect(turn.tools).toEqual([{ name: "search_conversation_content", arguments: { query: "tea" }, done: true }]);
    expect(turn.streaming).toBe(false);
  });
});
