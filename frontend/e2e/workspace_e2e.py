"""End-to-end tests of the workspace page and the vault's upkeep in the real window (run under
Xvfb by CTest). Each test builds its fixture in a home folder of its own before the program
starts."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import App, RED_PNG, ingest, new_home, start_suite, wait_for  # noqa: E402

CONVERSATION = {
    "conversation_id": "e2e-upkeep",
    "platform": "claude",
    "title": "Tide tables",
    "model": "claude-test",
    "messages": [{"role": "user", "content": "When is high tide?"},
                 {"role": "assistant", "content": "Twice a day."}],
    "created_at": "2026-01-02T10:00:00Z",
    "updated_at": "2026-01-02T10:05:00Z",
    "images": [{"filename": "tide.png", "base64_data": RED_PNG, "content_type": "image/png"}],
}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def set_field(app, testid, text):
    """Replaces the text of an input or text area as typing would, so the page hears of it."""
    app.driver.execute_script(
        "const e = document.querySelector(`[data-testid=${arguments[0]}]`);"
        "const proto = e.tagName === 'TEXTAREA' ? HTMLTextAreaElement : HTMLInputElement;"
        "Object.getOwnPropertyDescriptor(proto.prototype, 'value').set.call(e, arguments[1]);"
        "e.dispatchEvent(new Event('input', { bubbles: true }));", testid, text)


def texts(app, testid):
    return app.driver.execute_script(
        "return Array.from(document.querySelectorAll(`[data-testid=${arguments[0]}]`),"
        " e => e.textContent.trim())", testid)


class WorkspaceInTheWindow(unittest.TestCase):
    def test_projects_are_listed_edited_copied_and_compared(self):
        home = new_home()
        code = os.path.join(home, "code")
        write(os.path.join(home, ".claude", "settings.json"), "{}\n")
        write(os.path.join(code, "proj", "CLAUDE.md"), "# Proj\nuse tabs\n")
        write(os.path.join(code, "proj", ".claude", "commands", "fix.md"),
              "---\nname: Fix\ndescription: fixes\n---\nfix it\n")
        write(os.path.join(code, "proj2", ".claude", "settings.json"), "{}\n")
        os.makedirs(os.path.join(code, "plain"))  # neither CLAUDE.md nor .claude: not a project
        app = App(home=home)
        try:
            app.click("nav-workspace")
            app.wait(lambda d: app.find("ws-save-folders"), "the workspace page")
            app.driver.execute_script("document.querySelector('details.folders').open = true")
            set_field(app, "ws-scan-paths", code)
            app.click("ws-save-folders")
            app.wait(lambda d: len(texts(app, "ws-project")) == 3, "the three projects")
            projects = texts(app, "ws-project")
            self.assertIn("global", projects[0])
            self.assertTrue(projects[1].startswith("proj") and "CLAUDE.md" in projects[1]
                            and "1 skill" in projects[1], projects)
            self.assertTrue(projects[2].startswith("proj2"), projects)
            self.assertIn(code, read(os.path.join(app.data, "config.toml")))

            # edit the instructions of proj
            app.finds("ws-project")[1].click()
            app.wait(lambda d: "CLAUDE.md" in texts(app, "ws-file"), "proj's files")
            self.assertIn("Fix (fix.md)", texts(app, "ws-file"))
            next(f for f in app.finds("ws-file") if f.text == "CLAUDE.md").click()
            app.wait(lambda d: app.find("ws-content").get_property("value") == "# Proj\nuse tabs\n",
                     "the file's text")
            set_field(app, "ws-content", "# Proj\nuse spaces\n")
            app.click("ws-save")
            app.wait(lambda d: (app.text("ws-notice") or "").startswith("Saved"), "the save")
            self.assertEqual(read(os.path.join(code, "proj", "CLAUDE.md")), "# Proj\nuse spaces\n")

            # copy it into proj2, then compare the two after proj2's copy changes
            from selenium.webdriver.support.ui import Select
            Select(app.find("ws-other")).select_by_visible_text("proj2")
            app.click("ws-copy")
            app.wait(lambda d: (app.text("ws-notice") or "").startswith("Copied"), "the copy")
            self.assertEqual(read(os.path.join(code, "proj2", "CLAUDE.md")), "# Proj\nuse spaces\n")
            write(os.path.join(code, "proj2", "CLAUDE.md"), "# Proj\nuse tabs\nwrap at 80\n")
            app.click("ws-compare")
            app.wait(lambda d: app.finds("ws-compare-view"), "the comparison")
            left, right = texts(app, "ws-left"), texts(app, "ws-right")
            self.assertEqual(left[:2], ["# Proj", "use spaces"])
            self.assertEqual(right[:3], ["# Proj", "use tabs", "wrap at 80"])
            changed = app.driver.execute_script(
                "return Array.from(document.querySelectorAll('[data-testid=ws-right].changed'),"
                " e => e.textContent)")
            self.assertEqual(changed[:2], ["use tabs", "wrap at 80"])

            # copying again would replace proj2's differing file: asked first, kept on Cancel
            app.click("ws-copy")
            app.wait(lambda d: app.finds("dialog"), "the question before replacing")
            self.assertEqual(texts(app, "ws-overwrite-files"), ["CLAUDE.md"])
            app.click("dialog-cancel")
            app.wait(lambda d: not app.finds("dialog"), "the question gone")
            self.assertEqual(read(os.path.join(code, "proj2", "CLAUDE.md")),
                             "# Proj\nuse tabs\nwrap at 80\n")
            app.click("ws-copy")
            app.wait(lambda d: app.finds("dialog"), "the question again")
            app.click("dialog-confirm")
            app.wait(lambda d: read(os.path.join(code, "proj2", "CLAUDE.md")) == "# Proj\nuse spaces\n",
                     "the confirmed copy")

            # unsaved edits are not copied silently: the page asks to save them first
            next(f for f in app.finds("ws-file") if f.text == "CLAUDE.md").click()
            set_field(app, "ws-content", "# Proj\nuse spaces\nunsaved: 先保存 ✓\n")
            app.click("ws-copy")
            app.wait(lambda d: app.finds("ws-unsaved-copy"), "the question about the unsaved edits")
            self.assertIn("proj2", app.text("ws-unsaved-copy"))
            app.click("dialog-cancel")
            app.wait(lambda d: not app.finds("dialog"), "the question gone")
            self.assertEqual(read(os.path.join(code, "proj", "CLAUDE.md")), "# Proj\nuse spaces\n")
            self.assertEqual(read(os.path.join(code, "proj2", "CLAUDE.md")), "# Proj\nuse spaces\n")
            app.click("ws-copy")
            app.wait(lambda d: app.finds("ws-unsaved-copy"), "the question again")
            app.click("dialog-confirm")  # save, then copy; proj2 differs then, so that is asked too
            app.wait(lambda d: app.finds("ws-overwrite-files"), "the question before replacing")
            app.click("dialog-confirm")
            edited = "# Proj\nuse spaces\nunsaved: 先保存 ✓\n"
            app.wait(lambda d: read(os.path.join(code, "proj2", "CLAUDE.md")) == edited, "the saved copy")
            self.assertEqual(read(os.path.join(code, "proj", "CLAUDE.md")), edited)
            # the file lands before the reply that shows the notice
            app.wait(lambda d: (app.text("ws-notice") or "").startswith("Copied CLAUDE.md"), "the notice")

            # a write outside CLAUDE.md and .claude/ is refused, nothing written
            set_field(app, "ws-new-path", ".bashrc")
            app.click("ws-new-file")
            set_field(app, "ws-content", "echo owned\n")
            app.click("ws-save")
            app.wait(lambda d: (app.text("ws-error") or "").startswith("Access denied"), "the refusal")
            self.assertFalse(os.path.exists(os.path.join(code, "proj", ".bashrc")))
            app.shot("workspace-compare")
        finally:
            app.quit()


class ScanFoldersFromSettings(unittest.TestCase):
    def test_every_folder_setting_reads_a_tilde_and_names_missing_folders(self):
        home = new_home()
        write(os.path.join(home, "código", "proj", "CLAUDE.md"), "# Proj\n")
        write(os.path.join(home, "notes", "茶园.md"), "# 茶园\n龙井茶\n")
        os.makedirs(os.path.join(home, "Obsidian", "Main", ".obsidian"))
        app = App(home=home)
        try:
            app.click("nav-settings")
            app.wait(lambda d: app.finds("claude_scan_paths"), "the form")
            set_field(app, "claude_scan_paths", "~/código\n~/没有")
            set_field(app, "kb_paths", "~/notes\n~/Notizen")
            set_field(app, "fs_allowed_paths", "~/notes")
            set_field(app, "obsidian_vault_path", "~/Obsidian/Main")
            app.click("settings-save")
            missing = os.path.join(home, "没有")
            notizen = os.path.join(home, "Notizen")
            app.wait(lambda d: missing in (app.text("settings-missing-folders") or ""), "the missing folder named")
            self.assertEqual(app.text("settings-missing-folders"),
                             f"No such folder: {notizen}, {missing}. Nothing is found there until it exists.")
            self.assertEqual(app.text("settings-notice"), "Saved, but some folders do not exist.")
            notes = os.path.join(home, "notes")
            for field, value in [("claude_scan_paths", os.path.join(home, "código") + "\n" + missing),
                                 ("kb_paths", notes + "\n" + notizen), ("fs_allowed_paths", notes),
                                 ("obsidian_vault_path", os.path.join(home, "Obsidian", "Main"))]:
                self.assertEqual(app.find(field).get_property("value"), value, field)
            # the knowledge base, the agent and the Obsidian check find what "~/" names
            ok, listed = app.invoke("cmd_kb_list_files")
            self.assertTrue(ok, listed)
            self.assertEqual([f["name"] for f in listed], ["茶园.md"])
            ok, found = app.invoke("cmd_kb_grep", {"pattern": "龙井"})
            self.assertTrue(ok, found)
            self.assertIn("龙井茶", found)
            set_field(app, "obsidian-path", "~/Obsidian/Main")
            app.click("obsidian-check")
            app.wait(lambda d: app.text("obsidian-check-result") == "An Obsidian vault.", "the vault found")
            # the workspace page names the folder saved from Settings that does not exist
            app.click("nav-workspace")
            app.wait(lambda d: any(t.startswith("proj") for t in texts(app, "ws-project")),
                     "the project in the folder typed with ~")
            app.wait(lambda d: missing in (app.text("ws-missing-folders") or ""), "the missing folder on opening")
        finally:
            app.quit()


class HostileProjectsInTheWindow(unittest.TestCase):
    def test_a_cloned_link_to_the_token_is_refused_not_shown(self):
        home = new_home()
        cloned = os.path.join(home, "code", "cloned")
        os.makedirs(cloned)
        os.symlink("../../.nusk/token", os.path.join(cloned, "CLAUDE.md"))  # as a clone can carry
        app = App(home=home)
        try:
            token = read(os.path.join(app.data, "token")).strip()
            app.click("nav-workspace")
            app.wait(lambda d: app.find("ws-save-folders"), "the workspace page")
            app.driver.execute_script("document.querySelector('details.folders').open = true")
            set_field(app, "ws-scan-paths", os.path.join(home, "code"))
            app.click("ws-save-folders")
            app.wait(lambda d: len(texts(app, "ws-project")) == 1, "the cloned project")
            app.finds("ws-project")[0].click()
            app.wait(lambda d: "Access denied: path outside project" in (app.text("ws-error") or ""),
                     "the refusal")
            self.assertNotIn(token, app.driver.page_source)
        finally:
            app.quit()


class VaultUpkeepInTheWindow(unittest.TestCase):
    def test_export_migration_clearing_and_the_opener_get_only_folders(self):
        home = new_home()
        obsidian = os.path.join(home, "Obsidian")
        os.makedirs(os.path.join(obsidian, ".obsidian"))
        downloads = os.path.join(home, "Downloads", "Nusk")
        write(os.path.join(downloads, "chatgpt", "deep", "old.md"),
              "---\ntitle: Old one\nplatform: chatgpt\nconversation_id: old-1\n---\n\n## User\n\nhi\n")
        extension = os.path.join(home, "extension-fixture")
        write(os.path.join(extension, "manifest.json"), '{"name": "fixture"}\n')
        app = App(home=home, env={"NUSK_TEST_EXTENSION_DIR": extension})
        try:
            self.assertEqual(ingest(app, CONVERSATION)["status"], "ok")
            app.wait(lambda d: len(app.finds("conversation-row")) == 1, "the ingested row")
            app.click("nav-settings")
            app.wait(lambda d: app.finds("vault-sizes"), "the vault's sizes")

            # export into the fixture Obsidian vault, then once more: all up to date
            set_field(app, "obsidian-path", obsidian)
            app.click("obsidian-check")
            app.wait(lambda d: app.text("obsidian-check-result") == "An Obsidian vault.", "the check")
            app.click("obsidian-export")
            app.wait(lambda d: (app.text("obsidian-result") or "").startswith("Copied 1, skipped 0"),
                     "the first export")
            copied = [os.path.relpath(os.path.join(r, f), obsidian)
                      for r, _, fs in os.walk(os.path.join(obsidian, "Nusk")) for f in fs]
            self.assertEqual(len(copied), 1)
            self.assertTrue(copied[0].startswith(os.path.join("Nusk", "claude")) and copied[0].endswith(".md"))
            app.wait(lambda d: app.text("obsidian-last-sync") != "Last sync: never", "the last sync")
            app.click("obsidian-export")
            app.wait(lambda d: (app.text("obsidian-result") or "").startswith("Copied 0, skipped 1"),
                     "the second export")

            # the vault itself as the target is refused with its reason, and nothing nests in it
            inside = os.path.join(app.data, "vault")
            os.makedirs(os.path.join(inside, ".obsidian"), exist_ok=True)
            set_field(app, "obsidian-path", inside)
            app.click("obsidian-export")
            app.wait(lambda d: "Cannot export into Nusk's own vault" in (app.text("upkeep-error") or ""),
                     "the refusal of the vault as target")
            self.assertFalse(os.path.exists(os.path.join(inside, "Nusk")))
            os.rmdir(os.path.join(inside, ".obsidian"))

            # the old downloads come in and are listed
            app.click("vault-migrate")
            app.wait(lambda d: app.text("upkeep-answer") == "Migrated 1 file from ~/Downloads/Nusk/",
                     "the migration's answer")
            self.assertTrue(os.path.exists(os.path.join(app.data, "vault", "chatgpt", "old.md")))

            # clearing, confirmed, empties the vault's list; the images stay
            app.click("vault-clear")
            app.click("dialog-confirm")
            app.wait(lambda d: app.text("upkeep-answer") == "Cleared 2 conversations", "the clearing")
            app.click("nav-vault")
            app.wait(lambda d: len(app.finds("conversation-row")) == 0, "the empty list")

            # the opener is handed folders only
            app.click("nav-settings")
            app.click("vault-open")
            app.click("nav-extension")
            app.click("extension-pack")
            app.wait(lambda d: (app.text("extension-zip") or "").endswith("nusk-extension.zip"), "the zip")
            app.click("extension-reveal")
            wait_for(lambda: len(app.opened_urls()) == 2, what="two openings")
            self.assertEqual(app.opened_urls(), [os.path.join(app.data, "vault"), app.data])
            self.assertTrue(all(os.path.isdir(u) for u in app.opened_urls()))
            app.shot("vault-upkeep")
        finally:
            app.quit()


if __name__ == "__main__":
    display = start_suite()
    unittest.main(verbosity=2)
