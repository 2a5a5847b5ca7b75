import { describe, expect, it } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Workspace from "./Workspace.svelte";
import { setBridge } from "../lib/bridge";
import { resetPagesAfterEach, settle } from "../lib/page_testing";

const SETTINGS = ".claude/settings.json";
const project = (name: string) => ({
  name, path: `/home/ada/code/${name}`, is_global: false, has_claude_md: false, has_dot_claude_md: false,
  has_settings: true, skill_count: 0, memory_file_count: 0,
});

// Two projects on disk as path -> file -> text; the copy command writes into `disk`.
function backend(disk: Record<string, Record<string, string>>, folders: string[] = []) {
  const calls: [string, Record<string, unknown>][] = [];
  let config = { scan_paths: [] as string[], pinned_projects: [] as string[] };
  const file = (path: string, rel: string) => disk[path]?.[rel] ?? "";
  setBridge({
    invoke(cmd, args = {}) {
      calls.push([cmd, args]);
      const a = args as Record<string, string>;
      switch (cmd) {
        case "cmd_claude_get_scan_config": return Promise.resolve(structuredClone(config));
        case "cmd_claude_set_scan_config": {
          const typed = args.scanConfig as typeof config;
          const home = (p: string) => p.replace(/^~(?=\/|$)/, "/home/ada"); // as the backend stores it
          config = { scan_paths: typed.scan_paths.map(home), pinned_projects: typed.pinned_projects.map(home) };
          return Promise.resolve(null);
        }
        case "cmd_validate_path": return Promise.resolve(folders.includes(a.path));
        case "cmd_claude_get_templates":
          return Promise.resolve([{ name: "starter", entries: [
            { source_project: project("alpha").path, relative_path: SETTINGS },
            { source_project: project("alpha").path, relative_path: "CLAUDE.md" },
          ] }]);
        case "cmd_claude_scan_projects": return Promise.resolve([project("alpha"), project("beta")]);
        case "cmd_claude_read_settings":
          return Promise.resolve(disk[a.projectPath]?.[SETTINGS] === undefined ? [] : [{
            name: "settings.json", relative_path: SETTINGS, content: disk[a.projectPath][SETTINGS], size: 1, modified: null,
          }]);
        case "cmd_claude_read_instructions": case "cmd_claude_list_skills": case "cmd_claude_list_memory":
          return Promise.resolve([]);
        case "cmd_claude_diff_file":
          return Promise.resolve([file(a.projectA, a.relativePath), file(a.projectB, a.relativePath)]);
        case "cmd_claude_copy_file":
          (disk[a.targetProject] ??= {})[a.relativePath] = file(a.sourceProject, a.relativePath);
          return Promise.resolve(null);
        default: return Promise.reject(`Command ${cmd} not found`);
      }
    },
    listen: () => () => {},
  });
  return calls;
}

const el = <T extends HTMLElement>(id: string) => document.querySelector<T>(`[data-testid=${id}]`);
const click = async (id: string) => {
  el(id)!.click();
  await settle();
  await settle();
};

// Opens alpha's settings file and chooses beta as the other project.
async function openAlphaSettings() {
  const page = mount(Workspace, { target: document.body });
  await settle();
  await settle();
  document.querySelectorAll<HTMLButtonElement>("[data-testid=ws-project]")[0].click();
  await settle();
  await settle();
  el("ws-file")!.click();
  flushSync();
  const other = el<HTMLSelectElement>("ws-other")!;
  other.value = project("beta").path;
  other.dispatchEvent(new Event("change"));
  flushSync();
  return page;
}

resetPagesAfterEach();

describe("workspace copies", () => {
  const alpha = project("alpha").path;
  const beta = project("beta").path;

  it("asks before replacing a file the other project holds with other content", async () => {
    const disk = { [alpha]: { [SETTINGS]: '{"allow":["ls"]}' }, [beta]: { [SETTINGS]: '{"allow":["make"]}' } };
    const calls = backend(disk);
    const page = await openAlphaSettings();
    await click("ws-copy");
    expect(el("dialog")?.textContent).toContain("Replace a file in beta?");
    expect(el("ws-overwrite-files")?.textContent).toBe(SETTINGS);
    expect(calls.some(([cmd]) => cmd === "cmd_claude_copy_file")).toBe(false);

    await click("dialog-cancel");
    expect(el("dialog")).toBeNull();
    expect(disk[beta][SETTINGS]).toBe('{"allow":["make"]}');

    await click("ws-copy");
    await click("dialog-confirm");
    expect(disk[beta][SETTINGS]).toBe('{"allow":["ls"]}');
    expect(el("ws-notice")?.textContent).toBe(`Copied ${SETTINGS} to beta.`);
    unmount(page);
  });

  it("copies without asking when the file is not there or already the same", async () => {
    for (const there of [undefined, '{"allow":["ls"]}']) {
      const disk: Record<string, Record<string, string>> = { [alpha]: { [SETTINGS]: '{"allow":["ls"]}' }, [beta]: {} };
      if (there !== undefined) disk[beta][SETTINGS] = there;
      const calls = backend(disk);
      const page = await openAlphaSettings();
      await click("ws-copy");
      expect(el("dialog")).toBeNull();
      expect(calls.filter(([cmd]) => cmd === "cmd_claude_copy_file").length).toBe(1);
      unmount(page);
      document.body.innerHTML = "";
    }
  });

  it("asks before a template replaces differing files, naming only those", async () => {
    const disk = {
      [alpha]: { [SETTINGS]: '{"allow":["ls"]}', "CLAUDE.md": "# Alpha" },
      [beta]: { [SETTINGS]: '{"allow":["make"]}', "CLAUDE.md": "# Alpha" },
    };
    const calls = backend(disk);
    const page = mount(Workspace, { target: document.body });
    await settle();
    await settle();
    document.querySelectorAll<HTMLButtonElement>("[data-testid=ws-project]")[1].click();
    await settle();
    await click("ws-apply-template");
    expect(el("ws-overwrite-files")?.textContent).toBe(SETTINGS);
    expect(calls.some(([cmd]) => cmd === "cmd_claude_copy_file")).toBe(false);
    await click("dialog-confirm");
    expect(disk[beta][SETTINGS]).toBe('{"allow":["ls"]}');
    expect(el("ws-notice")?.textContent).toBe("Applied starter to beta.");
    unmount(page);
  });
});

describe("workspace folders", () => {
  it("shows a leading ~ as the home folder and names a folder that does not exist", async () => {
    backend({}, ["/home/ada/code"]);
    const page = mount(Workspace, { target: document.body });
    await settle();
    const folders = el<HTMLTextAreaElement>("ws-scan-paths")!;
    folders.value = "~/code\n~/missing";
    folders.dispatchEvent(new Event("input"));
    flushSync();
    await click("ws-save-folders");
    expect(folders.value).toBe("/home/ada/code\n/home/ada/missing");
    expect(el("ws-missing-folders")?.textContent).toContain("No such folder: /home/ada/missing.");
    expect(el("ws-notice")?.textContent).toBe("Folders saved, but some do not exist.");

    folders.value = "~/code";
    folders.dispatchEvent(new Event("input"));
    flushSync();
    await click("ws-save-folders");
    expect(el("ws-missing-folders")).toBeNull();
    expect(el("ws-notice")?.textContent).toBe("Folders saved.");
    unmount(page);
  });
});
