"""End-to-end tests in the real window (run under Xvfb by CTest). Each test saves a screenshot."""
import os
import subprocess
import sys
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(__file__))
from harness import App, DATA, RED_PNG, ingest, wait_for  # noqa: E402

CONVERSATION = {
    "conversation_id": "e2e-lighthouse",
    "platform": "claude",
    "title": "Lighthouse keepers",
    "model": "claude-test",
    "messages": [
        {"role": "user", "content": "Tell me about lighthouse keepers. ![chart](chart.png)"},
        {"role": "assistant",
         "content": "Keepers tended the **lamp** nightly.\n\n```python\nprint('beam')\n```\n\n"
                    "<script>window.pwned = 1</script><img src=x onerror=\"window.pwned=2\">\n\n"
                    "[a link](https://example.com/keepers) and ![remote](https://img.example/r.png)",
         "reasoning": "Recall the history."},
    ],
    "created_at": "2026-01-02T10:00:00Z",
    "updated_at": "2026-01-02T10:05:00Z",
    "images": [{"filename": "chart.png", "base64_data": RED_PNG, "content_type": "image/png"}],
}


class VaultInTheWindow(unittest.TestCase):
    def setUp(self):
        self.app = App()

    def tearDown(self):
        self.app.quit()

    def rows(self):
        return self.app.driver.execute_script(
            "return Array.from(document.querySelectorAll('[data-testid=conversation-row]'), r => r.textContent)")

    def test_ingested_conversation_is_listed_found_read_renamed_and_deleted(self):
        app = self.app
        self.assertEqual(ingest(CONVERSATION)["status"], "ok")
        # appears without a reload
        app.wait(lambda d: any("Lighthouse keepers" in r for r in self.rows()), "the new row")
        self.assertIn("claude", app.find("platform-claude").text)
        app.shot("vault-live-update")

        # search, with the matched word marked in the snippet
        app.find("nav-search").click()
        box = app.find("search-input")
        box.send_keys("keepers")
        app.wait(lambda d: app.finds("search-hit"), "a search hit")
        hit = app.finds("search-hit")[0]
        self.assertIn("Lighthouse keepers", hit.text)
        self.assertTrue(hit.find_elements(By.TAG_NAME, "mark"))
        app.shot("search-snippets")

        # open it: rendered text, folded reasoning, the image from the asset route
        hit.click()
        app.wait(lambda d: app.finds("reader-title"), "the reader")
        reader = app.find("reader")
        self.assertEqual(app.find("reader-title").text, "Lighthouse keepers")
        self.assertEqual(reader.find_element(By.CSS_SELECTOR, "strong").text, "lamp")
        self.assertIn("print('beam')", reader.find_element(By.CSS_SELECTOR, "pre code").text)
        self.assertTrue(reader.find_elements(By.CSS_SELECTOR, "details.fold"))
        image = reader.find_element(By.CSS_SELECTOR, ".markdown img")
        self.assertEqual(image.get_attribute("src"),
                         "http://127.0.0.1:18241/api/assets/claude/chart.png")
        app.wait(lambda d: d.execute_script("return arguments[0].complete && arguments[0].naturalWidth", image),
                 "the image to load")
        # the script in the text did not run, and the remote image is a link until asked for
        self.assertIsNone(app.driver.execute_script("return window.pwned ?? null"))
        self.assertFalse(reader.find_elements(By.CSS_SELECTOR, ".markdown script"))
        self.assertIn("[image: remote]", reader.text)
        self.assertTrue(app.finds("show-remote"))
        app.shot("reader-rendered")

        # a link goes to the system browser (recorded in test mode), never into the window
        reader.find_element(By.LINK_TEXT, "a link").click()
        opened = os.path.join(DATA, "test-opened-urls.txt")
        wait_for(lambda: os.path.exists(opened) and "https://example.com/keepers" in open(opened).read(),
                 what="the link to reach the opener")
        self.assertTrue(app.driver.current_url.startswith("nusk:"))

        # rename, with a confirmation dialog
        app.find("rename").click()
        field = app.find("rename-input")
        field.clear()
        field.send_keys("Keepers of the light")
        app.find("dialog-confirm").click()
        app.wait(lambda d: app.finds("reader-title") and app.find("reader-title").text == "Keepers of the light",
                 "the new title")
        app.wait(lambda d: any("Keepers of the light" in r for r in self.rows()), "the renamed row")

        # delete: Escape cancels, the confirmation deletes
        app.find("delete").click()
        app.find("dialog-cancel").send_keys(Keys.ESCAPE)
        app.wait(lambda d: not app.finds("dialog"), "the dialog to close")
        self.assertTrue(app.finds("reader-title"))
        app.find("delete").click()
        app.shot("delete-confirmation")
        app.find("dialog-confirm").click()
        app.wait(lambda d: not any("Keepers" in r for r in self.rows()), "the row to go")
        app.shot("after-delete")


class SettingsAcrossARestart(unittest.TestCase):
    def test_setting_is_kept_and_key_is_masked(self):
        app = App()
        try:
            app.find("nav-settings").click()
            app.wait(lambda d: app.finds("key-openai_api_key"), "the form")
            key = app.find("key-openai_api_key")
            key.send_keys("sk-e2e-secret-1234")
            app.find("dark_mode").click()
            app.find("settings-save").click()
            app.wait(lambda d: app.find("settings-notice").text == "Saved.", "the save")
            self.assertEqual(app.find("key-openai_api_key").get_attribute("value"), "********1234")
            app.wait(lambda d: d.execute_script("return document.documentElement.dataset.theme") == "dark",
                     "the dark theme")
            # a record the backend refuses is shown at the form, whole
            refused = app.invoke("cmd_set_config", {"config": {"digest_auto_run_interval_minutes": 1.5}})
            self.assertFalse(refused[0])
        finally:
            app.quit()
        time.sleep(0.5)
        app = App()
        try:
            app.wait(lambda d: d.execute_script("return document.documentElement.dataset.theme") == "dark",
                     "the dark theme after the restart")
            app.find("nav-settings").click()
            app.wait(lambda d: app.finds("dark_mode"), "the form")
            self.assertTrue(app.find("dark_mode").is_selected())
            self.assertEqual(app.find("key-openai_api_key").get_attribute("value"), "********1234")
            with open(os.path.join(DATA, "config.toml"), encoding="utf-8") as f:
                self.assertNotIn("sk-e2e-secret", f.read())
            app.shot("settings-after-restart")
        finally:
            app.quit()


class FramelessWindow(unittest.TestCase):
    def test_title_bar_drags_refusals_have_their_text_and_close_button_closes(self):
        app = App()
        try:
            refused = app.invoke("plugin:window|maximize")
            self.assertEqual(refused, [False, "Command plugin:window|maximize not allowed by ACL"])
            self.assertEqual(app.invoke("plugin:process|exit"),
                             [False, "Command plugin:process|exit not allowed by ACL"])
            self.assertEqual(app.invoke("plugin:window|set_position", {"x": 40, "y": 30}), [True, None])
            wait_for(lambda: app.driver.get_window_rect()["x"] == 40, what="the window at x 40")
            before = app.driver.get_window_rect()

            # a real pointer drag on the title bar, through the X server
            bar = app.find("titlebar")
            rect = app.driver.execute_script(
                "const r = arguments[0].getBoundingClientRect(); return [r.left + 60, r.top + r.height / 2];", bar)
            x, y = before["x"] + int(rect[0]), before["y"] + int(rect[1])
            xdo = ["xdotool"]
            subprocess.run(xdo + ["mousemove", str(x), str(y)], check=True)
            time.sleep(0.3)
            subprocess.run(xdo + ["mousedown", "1"], check=True)
            time.sleep(0.5)
            for step in range(1, 11):
                subprocess.run(xdo + ["mousemove", str(x + 12 * step), str(y + 8 * step)], check=True)
                time.sleep(0.05)
            subprocess.run(xdo + ["mouseup", "1"], check=True)
            after = wait_for(lambda: (lambda r: r if (r["x"], r["y"]) != (before["x"], before["y"]) else None)(
                app.driver.get_window_rect()), what="the window to move")
            self.assertGreater(after["x"], before["x"] + 60)
            self.assertGreater(after["y"], before["y"] + 40)
            app.shot("window-dragged")

            # 200% zoom keeps the page usable: the title bar's buttons stay on screen
            app.driver.execute_script("document.body.style.zoom = '2'")
            close = app.find("close")
            self.assertTrue(close.is_displayed())
            app.shot("zoom-200")
            app.driver.execute_script("document.body.style.zoom = ''")

            try:
                close.click()  # the window may be gone before the click is answered
            except Exception:
                pass
            wait_for(lambda: not _alive(app), what="the window to close")
        finally:
            app.quit()


def _alive(app):
    try:
        return bool(app.driver.window_handles)
    except Exception:
        return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
