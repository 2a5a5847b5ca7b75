import { describe, expect, it } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Settings from "./Settings.svelte";
import { setBridge } from "../lib/bridge";
import { resetPagesAfterEach, settle } from "../lib/page_testing";
import type { AppConfig } from "../lib/types";

// What cmd_get_config answers on a fresh install: every key unset but the default roles and
// the home folder the agent may read.
function freshConfig(): AppConfig {
  return {
    openai_api_key: null, anthropic_api_key: null, auto_launch: null, dark_mode: null, openrouter_api_key: null,
    ollama_model: null, ollama_embed_model: null, privacy_mode: null, claude_scan_paths: null,
    claude_pinned_projects: null, claude_templates: null,
    model_assignments: {
      chat: [{ provider: "anthropic", model: "claude-sonnet-4-6" }],
      agentic: [{ provider: "anthropic", model: "claude-sonnet-4-6" }],
    },
    primary_provider: null, kb_paths: null, fs_allowed_paths: ["/home/ada"],
    digest_auto_summarize: null, last_digest_auto_run: null, digest_auto_run_interval_minutes: null,
    obsidian_vault_path: null, obsidian_auto_sync: null, obsidian_last_sync_at: null,
    idle_summarizer_halted: null, idle_summarizer_halted_at: null, idle_summarizer_auto_halt_days: null,
  };
}

// A backend that keeps the record cmd_set_config was given, as config.toml would.
function backend() {
  let stored = freshConfig();
  const saved: AppConfig[] = [];
  setBridge({
    invoke(cmd, args = {}) {
      switch (cmd) {
        case "cmd_get_config": return Promise.resolve(structuredClone(stored));
        case "cmd_set_config":
          stored = structuredClone(args.config as AppConfig);
          saved.push(stored);
          return Promise.resolve(null);
        case "cmd_validate_path": return Promise.resolve(true); // every folder exists
        case "cmd_vault_stats":
          return Promise.resolve({ vault_bytes: 0, conversation_count: 0, image_count: 0, index_bytes: 0 });
        default: return Promise.reject(`Command ${cmd} not found`);
      }
    },
    listen: () => () => {},
  });
  return saved;
}

const box = (field: string) => document.querySelector<HTMLInputElement>(`input[data-testid="${field}"]`)!;
const shown = () =>
  ["digest_auto_summarize", "obsidian_auto_sync", "dark_mode", "idle_summarizer_halted"].map((f) => box(f).checked);
async function save() {
  document.querySelector<HTMLButtonElement>("[data-testid=settings-save]")!.click();
  await settle();
  await settle();
}

resetPagesAfterEach();

describe("settings page switches", () => {
  it("shows an unset switch as the backend reads it, on a fresh install and after each save", async () => {
    const saved = backend();
    const page = mount(Settings, { target: document.body, props: { onsaved: () => {} } });
    await settle();
    // Summaries and the Obsidian copy run unless switched off; the others are off.
    expect(shown()).toEqual([true, true, false, false]);

    await save();
    expect(document.querySelector("[data-testid=settings-notice]")?.textContent).toBe("Saved.");
    expect(saved[0].digest_auto_summarize).toBeNull(); // untouched: still unset, still on
    expect(shown()).toEqual([true, true, false, false]);

    box("digest_auto_summarize").click();
    flushSync();
    await save();
    expect(saved[1].digest_auto_summarize).toBe(false);
    expect(saved[1].obsidian_auto_sync).toBeNull();
    expect(shown()).toEqual([false, true, false, false]);

    box("digest_auto_summarize").click();
    box("obsidian_auto_sync").click();
    flushSync();
    await save();
    expect([saved[2].digest_auto_summarize, saved[2].obsidian_auto_sync]).toEqual([true, false]);
    expect(shown()).toEqual([true, false, false, false]);
    unmount(page);
  });

  it("says beside the model roles that a role left out comes back with its defaults", async () => {
    backend();
    const page = mount(Settings, { target: document.body, props: { onsaved: () => {} } });
    await settle();
    const note = document.querySelector("[data-testid=roles-defaults-note]")?.textContent ?? "";
    expect(note).toContain("default");
    expect(note).toContain("agentic:");
    unmount(page);
  });
});
