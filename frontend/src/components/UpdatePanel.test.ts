import { afterEach, describe, expect, it } from "vitest";
import { mount, unmount } from "svelte";
import UpdatePanel from "./UpdatePanel.svelte";
import { setBridge, type BridgeEvent } from "../lib/bridge";
import { resetPagesAfterEach, settle } from "../lib/page_testing";
import { noteInstalled, PROGRESS_EVENT } from "../lib/updater";

type Answer = () => Promise<unknown>;

// A shell whose updater answers as scripted; the progress listener is kept for the test to call.
function shell(answers: Record<string, Answer>) {
  const calls: string[] = [];
  const listeners: Record<string, (event: BridgeEvent<unknown>) => void> = {};
  setBridge({
    invoke(cmd) {
      calls.push(cmd);
      if (cmd === "plugin:app|version") return Promise.resolve("1.0.1");
      return answers[cmd]?.() ?? Promise.reject(`Command ${cmd} not allowed by ACL`);
    },
    listen(name, callback) {
      listeners[name] = callback;
      return () => delete listeners[name];
    },
  });
  return { calls, listeners };
}

const testid = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);
async function click(id: string) {
  testid(id)!.click();
  await settle();
}

resetPagesAfterEach();
afterEach(() => noteInstalled(null));

describe("the update panel", () => {
  it("says the version is up to date when there is no update", async () => {
    shell({ "plugin:updater|check": () => Promise.resolve(null) });
    mount(UpdatePanel, { target: document.body });
    await settle();
    await click("update-check");
    expect(testid("update-current")!.textContent).toBe("Nusk 1.0.1 is up to date");
    expect(testid("update-install")).toBeNull();
  });

  it("offers an update, shows its progress and then restarts into it", async () => {
    let finish!: (value: null) => void;
    const { calls, listeners } = shell({
      "plugin:updater|check": () => Promise.resolve({
        version: "1.1.0", current_version: "1.0.1", date: "2026-12-17T08:00:00Z",
        notes: "Schnellere Suche\n更快 🚀", url: "https://u.example/nusk",
      }),
      "plugin:updater|download_and_install": () => new Promise((resolve) => (finish = resolve)),
      "plugin:process|restart": () => Promise.resolve(null),
    });
    mount(UpdatePanel, { target: document.body });
    await settle();
    await click("update-check");
    expect(testid("update-offer")!.textContent).toContain("Nusk 1.1.0 is available (2026-12-17)");
    expect(testid("update-notes")!.textContent).toBe("Schnellere Suche\n更快 🚀");
    await click("update-install");
    listeners[PROGRESS_EVENT]({ event: PROGRESS_EVENT, payload: { received: 25, total: 100 } });
    await settle();
    expect((testid("update-progress") as HTMLProgressElement).value).toBe(0.25);
    expect(testid("update-check")!.hasAttribute("disabled")).toBe(true);
    finish(null);
    await settle();
    expect(testid("update-installed")!.textContent).toContain("1.1.0");
    await click("update-restart");
    expect(calls.at(-1)).toBe("plugin:process|restart");
  });

  it("shows each failure and lets the user try again", async () => {
    shell({
      "plugin:updater|check": () => Promise.resolve({
        version: "1.1.0", current_version: "1.0.1", date: "", notes: "", url: "https://u.example/nusk",
      }),
      "plugin:updater|download_and_install": () =>
        Promise.reject("The update's signature does not match its file"),
    });
    mount(UpdatePanel, { target: document.body });
    await settle();
    await click("update-check");
    await click("update-install");
    expect(testid("update-error")!.textContent).toBe("The update's signature does not match its file");
    expect(testid("update-install")).not.toBeNull();
    expect(testid("update-restart")).toBeNull();
  });

  it("keeps offering the restart of an installed update after a failed check and a new visit", async () => {
    let checks = 0;
    const { calls } = shell({
      "plugin:updater|check": () => ++checks === 1
        ? Promise.resolve({ version: "1.1.0", current_version: "1.0.1", date: "", notes: "", url: "https://u.example/nusk" })
        : Promise.reject("Could not reach the update server: Timeout was reached"),
      "plugin:updater|download_and_install": () => Promise.resolve(null),
      "plugin:process|restart": () => Promise.resolve(null),
    });
    const first = mount(UpdatePanel, { target: document.body });
    await settle();
    await click("update-check");
    await click("update-install");
    expect(testid("update-installed")!.textContent).toBe("Nusk 1.1.0 is installed.");
    await click("update-check");
    expect(testid("update-error")!.textContent).toContain("Could not reach the update server");
    expect(testid("update-installed")!.textContent).toBe("Nusk 1.1.0 is installed.");
    expect(testid("update-install")).toBeNull();
    // The panel shown anew (another page visited meanwhile) still offers it.
    unmount(first);
    mount(UpdatePanel, { target: document.body });
    await settle();
    await click("update-restart");
    expect(calls.at(-1)).toBe("plugin:process|restart");
  });

  it("cancels a check or a download that takes long", async () => {
    const pending: Record<string, (reason: string) => void> = {};
    const { calls } = shell({
      "plugin:updater|check": () => calls.filter((c) => c.endsWith("|check")).length === 1
        ? new Promise((_, reject) => (pending.check = reject))
        : Promise.resolve({ version: "1.1.0", current_version: "1.0.1", date: "", notes: "", url: "https://u.example/nusk" }),
      "plugin:updater|download_and_install": () => new Promise((_, reject) => (pending.download = reject)),
      "plugin:updater|cancel": () => {
        for (const reject of Object.values(pending)) reject("request cancelled");
        return Promise.resolve(null);
      },
    });
    mount(UpdatePanel, { target: document.body });
    await settle();
    expect(testid("update-cancel")).toBeNull();
    await click("update-check");
    await click("update-cancel");
    expect(calls).toContain("plugin:updater|cancel");
    expect(testid("update-error")!.textContent).toBe("request cancelled");
    expect(testid("update-check")!.hasAttribute("disabled")).toBe(false);
    await click("update-check");
    await click("update-install");
    await click("update-cancel");
    expect(testid("update-install")).not.toBeNull();
    expect(testid("update-restart")).toBeNull();
  });
});
