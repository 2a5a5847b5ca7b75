import { afterEach, describe, expect, it } from "vitest";
import * as api from "./api";
import * as win from "./window";
import { setBridge, type Bridge } from "./bridge";

// A bridge that records each call and answers from a table, or rejects like the backend.
function recorder(answers: Record<string, unknown> = {}) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const listeners: Record<string, ((e: { event: string; payload: unknown }) => void)[]> = {};
  const bridge: Bridge = {
    invoke(cmd, args) {
      calls.push([cmd, args]);
      if (cmd in answers) return Promise.resolve(answers[cmd]);
      return Promise.reject(`Command ${cmd} not found`);
    },
    listen(name, callback) {
      (listeners[name] ??= []).push(callback);
      return () => {
        listeners[name] = listeners[name].filter((c) => c !== callback);
      };
    },
  };
  const emit = (name: string, payload: unknown) =>
    (listeners[name] ?? []).forEach((c) => c({ event: name, payload }));
  return { bridge, calls, emit };
}

afterEach(() => setBridge(null));

describe("command wrappers", () => {
  it("use the dispatcher's names and argument keys", async () => {
    const cases: [() => Promise<unknown>, string, Record<string, unknown>][] = [
      [() => api.listConversations(), "cmd_list_conversations", {}],
      [() => api.listConversations("claude"), "cmd_list_conversations", { platform: "claude" }],
      [() => api.getConversation("/v/a.md"), "cmd_get_conversation", { filePath: "/v/a.md" }],
      [() => api.renameConversation("/v/a.md", "New"), "cmd_rename_conversation", { filePath: "/v/a.md", newTitle: "New" }],
      [() => api.deleteConversation("/v/a.md"), "cmd_delete_conversation", { filePath: "/v/a.md" }],
      [() => api.search("tea"), "cmd_search", { query: "tea" }],
      [() => api.search("tea", 5), "cmd_search", { query: "tea", limit: 5 }],
      [() => api.getConfig(), "cmd_get_config", {}],
      [() => api.extensionStatus(), "cmd_extension_status", {}],
      [() => api.getToken(), "cmd_get_token", {}],
      [() => api.refreshToken(), "cmd_refresh_token", {}],
      [() => api.requestExtensionSync("claude", 3), "cmd_request_extension_sync", { providers: "claude", limit: 3 }],
      [() => api.stopExtensionSync(), "cmd_stop_extension_sync", {}],
      [() => api.agentCancel("c1"), "cmd_agent_cancel", { conversationId: "c1" }],
      [() => api.respondCodeConsent("r1", true), "cmd_respond_code_consent", { requestId: "r1", approved: true }],
      [() => api.listModels("openai"), "cmd_list_models", { provider: "openai" }],
      [() => win.toggleMaximize(), "plugin:window|toggle_maximize", {}],
      [() => win.startDragging(), "plugin:window|start_dragging", {}],
      [() => win.startResizeDragging("SouthEast"), "plugin:window|start_resize_dragging", { value: "SouthEast" }],
      [() => win.setSize(900, 600), "plugin:window|set_size", { width: 900, height: 600 }],
      [() => win.openUrl("https://a.example/"), "plugin:opener|open_url", { url: "https://a.example/" }],
    ];
    for (const [run, cmd, args] of cases) {
      const r = recorder({ [cmd]: null });
      setBridge(r.bridge);
      await run();
      expect(r.calls).toEqual([[cmd, args]]);
    }
  });

  it("hand records over whole under their one argument", async () => {
    const r = recorder({ cmd_set_config: null, cmd_agent_chat: { content: "hi", tool_executions: [], iterations: 1 }, cmd_save_nusk_chat: "/v/nusk/x.md" });
    setBridge(r.bridge);
    const config = { dark_mode: true } as never;
    await api.setConfig(config);
    const request = { platform: "openai", model: "m", messages: [{ role: "user", content: "q" }], event_channel: "ch", conversation_id: "c" };
    expect(await api.agentChat(request)).toEqual({ content: "hi", tool_executions: [], iterations: 1 });
    expect(await api.saveNuskChat({ conversation_id: "c", platform: "nusk", title: "t", messages: [] })).toBe("/v/nusk/x.md");
    expect(r.calls.map((c) => Object.keys(c[1] ?? {}))).toEqual([["config"], ["request"], ["payload"]]);
    expect(r.calls[0][1]!.config).toBe(config);
  });

  it("pass the backend's refusal text through unchanged", async () => {
    setBridge(recorder().bridge);
    await expect(api.vaultPath()).rejects.toBe("Command cmd_vault_path not found");
  });

  it("deliver event payloads and stop when asked", () => {
    const r = recorder();
    setBridge(r.bridge);
    const seen: string[] = [];
    const stop = api.onConversationIngested((p) => seen.push(p.title));
    r.emit("vault_conversation_ingested", { title: "One" });
    stop();
    r.emit("vault_conversation_ingested", { title: "Two" });
    expect(seen).toEqual(["One"]);
  });
});
