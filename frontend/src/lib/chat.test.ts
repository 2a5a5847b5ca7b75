import { describe, expect, it } from "vitest";
import { applyProgress, followedChatModel, withToolResults, type ChatTurn } from "./chat";

const turn = (): ChatTurn => ({ role: "assistant", content: "", reasoning: "", tools: [], streaming: true });

describe("chat state", () => {
  it("matches results to calls of the same name in call order", () => {
    let t = turn();
    for (const name of ["search", "read", "search"]) {
      t = applyProgress(t, { stage: "tool_call", tool_name: name, tool_arguments: { n: name }, iteration: 1 });
    }
    const done = withToolResults(t, [
      { tool_name: "search", arguments: {}, result: "first" },
      { tool_name: "search", arguments: {}, result: "second" },
      { tool_name: "fetch", arguments: { u: 1 }, result: "late" },
    ]);
    expect(done.tools.map((x) => [x.name, x.done, x.result])).toEqual([
      ["search", true, "first"], ["read", false, undefined], ["search", true, "second"], ["fetch", true, "late"],
    ]);
  });

  it("follows the saved chat model only when it changed", () => {
    const assign = (provider: string, model: string) => ({ chat: [{ provider, model }] });
    const providers = ["openai", "anthropic"];
    expect(followedChatModel(assign("openai", "a"), providers, null)).toEqual({ provider: "openai", model: "a" });
    expect(followedChatModel(assign("openai", "a"), providers, { provider: "openai", model: "a" })).toBeNull();
    expect(followedChatModel(assign("anthropic", "b"), providers, { provider: "openai", model: "a" }))
      .toEqual({ provider: "anthropic", model: "b" });
    expect(followedChatModel(assign("elsewhere", "c"), providers, null)).toBeNull();
    expect(followedChatModel(null, providers, null)).toBeNull();
  });
});
