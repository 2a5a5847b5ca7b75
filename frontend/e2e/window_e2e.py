"""End-to-end tests in the real window (run under Xvfb by CTest). Each test saves a screenshot."""
import json
import os
import signal
import subprocess
import sys
import unittest

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.dirname(__file__))
from harness import (App, FakeProvider, INGEST, RED_PNG, WAIT, alive, ingest,  # noqa: E402
                     start_suite, wait_for)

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
        self.assertEqual(ingest(app, CONVERSATION)["status"], "ok")
        # appears without a reload
        app.wait(lambda d: any("Lighthouse keepers" in r for r in self.rows()), "the new row")
        self.assertIn("claude", app.find("platform-claude").text)
        app.shot("vault-live-update")

        # search, with the matched word marked in the snippet
        app.click("nav-search")
        box = app.find("search-input")
        box.send_keys("keepers")
        app.wait(lambda d: d.execute_script(
            "return Array.from(document.querySelectorAll('[data-testid=search-hit]'))"
            ".some(h => h.textContent.includes('Lighthouse keepers') && h.querySelector('mark'))"),
            "a search hit with its match marked")
        app.shot("search-snippets")
        def open_hit(d):
            for hit in app.finds("search-hit"):
                if "Lighthouse keepers" in hit.text:
                    hit.click()
                    return True
            return False
        app.wait(open_hit, "the hit to open")
        # the reader, read in one step once its text is rendered (the page may render it twice)
        app.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "[data-testid=reader] .markdown strong"),
                 "the rendered text")
        app.wait(lambda d: d.execute_script(
            "const i = document.querySelector('[data-testid=reader] .markdown img');"
            "return i && i.complete && i.naturalWidth > 0"), "the image to load")
        seen = app.driver.execute_script("""
            const reader = document.querySelector('[data-testid=reader]');
            const one = (s) => reader.querySelector(s);
            return {title: one('[data-testid=reader-title]').textContent.trim(),
                    strong: one('.markdown strong').textContent, code: one('pre code').textContent,
                    folds: reader.querySelectorAll('details.fold').length,
                    image: one('.markdown img').src, scripts: reader.querySelectorAll('.markdown script').length,
                    text: reader.innerText, showRemote: !!document.querySelector('[data-testid=show-remote]'),
                    pwned: window.pwned ?? null};""")
        self.assertEqual(seen["title"], "Lighthouse keepers")
        self.assertEqual(seen["strong"], "lamp")
        self.assertIn("print('beam')", seen["code"])
        self.assertGreater(seen["folds"], 0)
        self.assertEqual(seen["image"], INGEST + "/api/assets/claude/chart.png")
        # the script in the text did not run, and the remote image is a link until asked for
        self.assertIsNone(seen["pwned"])
        self.assertEqual(seen["scripts"], 0)
        self.assertIn("[image: remote]", seen["text"])
        self.assertTrue(seen["showRemote"])
        app.shot("reader-rendered")

        # a link goes to the system browser (recorded in test mode), never into the window
        app.wait(lambda d: d.find_element(By.LINK_TEXT, "a link").click() or True, "the link to be clicked")
        opened = os.path.join(app.data, "test-opened-urls.txt")
        wait_for(lambda: os.path.exists(opened) and "https://example.com/keepers" in open(opened).read(),
                 what="the link to reach the opener")
        self.assertTrue(app.driver.current_url.startswith("nusk:"))

        # rename, with a confirmation dialog
        app.click("rename")
        field = app.find("rename-input")
        field.clear()
        field.send_keys("Keepers of the light")
        app.click("dialog-confirm")
        app.wait(lambda d: app.text("reader-title") == "Keepers of the light",
                 "the new title")
        app.wait(lambda d: any("Keepers of the light" in r for r in self.rows()), "the renamed row")

        # delete: Escape cancels, the confirmation deletes
        app.click("delete")
        app.find("dialog-cancel").send_keys(Keys.ESCAPE)
        app.wait(lambda d: not app.finds("dialog"), "the dialog to close")
        self.assertTrue(app.finds("reader-title"))
        app.click("delete")
        app.shot("delete-confirmation")
        app.click("dialog-confirm")
        app.wait(lambda d: not any("Keepers" in r for r in self.rows()), "the row to go")
        app.shot("after-delete")


class SettingsAcrossARestart(unittest.TestCase):
    def test_setting_is_kept_and_key_is_masked(self):
        app = App()
        try:
            app.click("nav-settings")
            app.wait(lambda d: app.finds("key-openai_api_key"), "the form")
            key = app.find("key-openai_api_key")
            key.send_keys("sk-e2e-secret-1234")
            app.click("dark_mode")
            app.click("settings-save")
            app.wait(lambda d: app.text("settings-notice") == "Saved.", "the save")
            self.assertEqual(app.find("key-openai_api_key").get_attribute("value"), "********1234")
            app.wait(lambda d: d.execute_script("return document.documentElement.dataset.theme") == "dark",
                     "the dark theme")
            # a record the backend refuses is shown at the form, whole
            refused = app.invoke("cmd_set_config", {"config": {"digest_auto_run_interval_minutes": 1.5}})
            self.assertFalse(refused[0])
        finally:
            app.quit()
        app = App(home=app.home)
        try:
            app.wait(lambda d: d.execute_script("return document.documentElement.dataset.theme") == "dark",
                     "the dark theme after the restart")
            app.click("nav-settings")
            app.wait(lambda d: app.finds("dark_mode"), "the form")
            self.assertTrue(app.find("dark_mode").is_selected())
            self.assertEqual(app.find("key-openai_api_key").get_attribute("value"), "********1234")
            with open(os.path.join(app.data, "config.toml"), encoding="utf-8") as f:
                self.assertNotIn("sk-e2e-secret", f.read())
            app.shot("settings-after-restart")
        finally:
            app.quit()


class ChatWithAProvider(unittest.TestCase):
    def test_answer_and_reasoning_stream_into_the_page(self):
        provider = FakeProvider(["The keepers ", "lit the lamp ", "at dusk."],
                                reasoning="Recall what keepers did.")
        app = App(env={"NUSK_TEST_PROVIDER_URL": provider.url})
        try:
            ok, config = app.invoke("cmd_get_config")
            self.assertTrue(ok, config)
            config["openai_api_key"] = "sk-chat-e2e-5678"
            self.assertEqual(app.invoke("cmd_set_config", {"config": config}), [True, None])

            app.click("nav-chat")
            Select(app.find("chat-provider")).select_by_value("openai")
            app.find("chat-model").send_keys("fake-model")
            app.find("chat-draft").send_keys("What did the keepers do?")
            app.click("chat-send")

            def answer():
                return app.driver.execute_script(
                    "const t = document.querySelectorAll('.turn-assistant .markdown');"
                    "return t.length ? t[t.length - 1].textContent : '';")

            # the first pieces are in the page while the provider still holds the last one
            app.wait(lambda d: "The keepers lit the lamp" in answer(), "the streamed pieces")
            self.assertNotIn("at dusk.", answer())
            self.assertTrue(app.finds("chat-cancel"), "the chat runs on")
            app.shot("chat-streaming")
            provider.release()
            app.wait(lambda d: "at dusk." in answer() and app.finds("chat-send"), "the whole answer")
            self.assertFalse(app.finds("chat-error"))
            reasoning = app.driver.execute_script(
                "return document.querySelector('.turn-assistant details.fold pre')?.textContent")
            self.assertEqual(reasoning, "Recall what keepers did.")
            app.shot("chat-answered")
            app.click("chat-save")
            app.wait(lambda d: (app.text("chat-notice") or "").startswith("Saved to "), "the chat saved")

            # what the provider was sent: the stored key, the model and the question, streamed
            chats = [r for r in provider.requests if r["path"] == "/v1/chat/completions"]
            self.assertEqual(len(chats), 1)
            self.assertEqual(chats[0]["headers"].get("Authorization"), "Bearer sk-chat-e2e-5678")
            self.assertEqual(chats[0]["body"]["model"], "fake-model")
            self.assertTrue(chats[0]["body"].get("stream"))
            self.assertIn("What did the keepers do?", json.dumps(chats[0]["body"]["messages"]))
        finally:
            app.quit()
            provider.close()


HOSTILE_TITLE = "<img src=x onerror=\"window.pwned=3\"> Harbour lights"


def graph_conversation(cid, platform, title, words):
    return {"conversation_id": cid, "platform": platform, "title": title, "model": "m",
            "messages": [{"role": "user", "content": words},
                         {"role": "assistant", "content": "Noted."}],
            "created_at": "2026-01-02T10:00:00Z", "updated_at": "2026-01-02T10:05:00Z",
            "images": []}


def topic_reply(body):
    system = body["messages"][0]["content"]
    if system.startswith("You are analyzing"):
        return json.dumps({"topics": [{"id": "coast", "name": "Coastal history",
                                       "description": "<b>Lighthouses</b> and harbours.",
                                       "keywords": ["lighthouse"]}]})
    return json.dumps({"coast": [1, 2, 3, 4]})


class GraphInTheWindow(unittest.TestCase):
    def test_graph_is_indexed_drawn_searched_expanded_highlighted_and_opened(self):
        provider = FakeProvider(["unused"], reply=topic_reply)
        app = App(env={"NUSK_TEST_PROVIDER_URL": provider.url})
        try:
            ok, config = app.invoke("cmd_get_config")
            self.assertTrue(ok, config)
            config["openai_api_key"] = "sk-graph-e2e"
            config["model_assignments"]["agentic"] = [{"provider": "openai", "model": "fake-model"}]
            self.assertEqual(app.invoke("cmd_set_config", {"config": config}), [True, None])
            words = "lighthouse lighthouse keepers"
            tides = "tides tides harbour"
            for conversation in (graph_conversation("g-claude", "claude", "Lamp rooms", words),
                                 graph_conversation("g-chatgpt", "chatgpt", HOSTILE_TITLE, words),
                                 graph_conversation("g-gemini", "gemini", "Tide tables", tides),
                                 graph_conversation("g-grok", "grok", "Neap tides", tides)):
                self.assertEqual(ingest(app, conversation)["status"], "ok")

            app.click("nav-graph")
            app.wait(lambda d: app.finds("kg-empty"), "the empty graph")
            app.click("kg-index")
            app.wait(lambda d: (app.text("kg-status") or "").startswith("Indexed 4 conversations"),
                     "the indexing summary")
            self.assertIn("Discovered 1 topics.", app.text("kg-status"))
            ids = lambda: app.driver.execute_script(
                "return Array.from(document.querySelectorAll('[data-testid=kg-node]'),"
                " n => n.dataset.nodeId)")
            app.wait(lambda d: "topic:coast" in ids(), "the drawn graph")
            self.assertEqual(sorted(i for i in ids() if i.startswith("g-")),
                             ["g-chatgpt", "g-claude", "g-gemini", "g-grok"])
            # the hostile title is text in the drawing, never markup
            names = app.driver.execute_script(
                "return Array.from(document.querySelectorAll('[data-testid=kg-node] text'), t => t.textContent)")
            self.assertIn(HOSTILE_TITLE, names)
            self.assertIsNone(app.driver.execute_script("return window.pwned || null"))
            self.assertFalse(app.driver.find_elements(By.CSS_SELECTOR, "[data-testid=kg-canvas] img"))
            app.shot("graph-indexed")

            box = app.find("kg-search")
            box.send_keys("tides", Keys.ENTER)
            app.wait(lambda d: "g-gemini" in ids() and "g-claude" not in ids(), "the search's view")
            app.shot("graph-search")

            app.click("kg-view-graph")
            app.wait(lambda d: "g-claude" in ids(), "the whole view again")
            app.driver.execute_script(
                "document.querySelector('[data-testid=kg-node][data-node-id=\"provider:claude\"]')"
                ".dispatchEvent(new MouseEvent('click', {bubbles: true}))")
            app.wait(lambda d: app.text("kg-details-name") == "Claude", "the provider selected")
            app.click("kg-expand")

            # the agent's highlight, delivered as the backend delivers events
            app.driver.execute_script(
                "window.__NUSK__.__deliver('kg-agent-highlight',"
                " JSON.stringify({focus: true, node_ids: ['g-claude']}))")
            app.wait(lambda d: d.find_elements(By.CSS_SELECTOR, ".node.highlight[data-node-id=g-claude]"),
                     "the highlighted node")
            app.wait(lambda d: app.text("kg-details-name") == "Lamp rooms", "the focused node")
            app.shot("graph-highlight")
            app.click("kg-open")
            app.wait(lambda d: d.execute_script(
                "return document.body.textContent.includes('lighthouse lighthouse keepers')"),
                "the reader")
            app.shot("graph-opened-reader")

            app.click("nav-graph")
            app.click("kg-view-topics")
            app.wait(lambda d: "topic:coast" in ids() and "provider:claude" not in ids(), "the topic graph")
            self.assertFalse(app.driver.find_elements(By.CSS_SELECTOR, "[data-testid=kg-canvas] b"))
            app.shot("graph-topics")
        finally:
            app.quit()
            provider.close()


def answer_dialog(title, key):
    """Presses `key` in the dialog window called `title` once it shows."""
    found = subprocess.run(["xdotool", "search", "--sync", "--name", f"^{title}$"], check=True,
                           capture_output=True, text=True, timeout=WAIT).stdout.split()
    subprocess.run(["xdotool", "windowfocus", "--sync", found[-1], "key", key], check=True, timeout=WAIT)


class ShellPlugins(unittest.TestCase):
    def test_dialogs_answer_with_what_the_user_chose(self):
        app = App()
        try:
            def ask(call, title, key):
                app.driver.execute_script(
                    "window.__answer = undefined;"
                    f"window.__NUSK__.dialog.{call}.then(v => window.__answer = v, e => window.__answer = 'error: ' + e);")
                answer_dialog(title, key)
                return app.wait(lambda d: (lambda v: [v] if v is not None else None)(
                    d.execute_script("return window.__answer ?? null")), f"the {title} answer")[0]

            self.assertIs(ask('ask("Keep the lamp lit?", {title: "Lamp question"})', "Lamp question",
                              "Return"), True)
            self.assertIs(ask('confirm("Put the lamp out?", {title: "Lamp confirm"})', "Lamp confirm",
                              "Escape"), False)
            app.shot("dialogs")
            # the system's file chooser, started at the path the page gave
            wanted = os.path.join(app.home, "keepers.md")
            self.assertEqual(ask(f'save({{title: "Save keepers", defaultPath: {json.dumps(wanted)}}})',
                                 "Save keepers", "Return"), wanted)
        finally:
            app.quit()

    def test_restart_starts_the_program_afresh(self):
        app = App()
        try:
            pid = app.program
            try:  # the session's window may go with the first run before the script's answer
                app.driver.execute_script("window.__NUSK__.invoke('plugin:process|restart')")
            except WebDriverException:
                pass
            # the same process runs the program anew: its server goes and comes back
            wait_for(lambda: not app._server_up(), what="the first run to end")
            wait_for(app._server_up, what="the new run's server")
            self.assertTrue(alive(pid))
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                self.assertIn(b"--test-mode", f.read().split(b"\0"))
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: not alive(pid), what="the new run to end on SIGTERM")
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
            subprocess.run(xdo + ["mousedown", "1"], check=True)
            # the pointer goes on moving, a step at a time, until the window has followed it
            # (however late the page's drag request reaches the shell on a loaded machine)
            step = 0

            def moved():
                nonlocal step
                step = min(step + 1, 10)
                subprocess.run(xdo + ["mousemove", str(x + 12 * step), str(y + 8 * step)], check=True)
                r = app.driver.get_window_rect()
                return r if r["x"] > before["x"] + 60 and r["y"] > before["y"] + 40 else None

            try:
                after = wait_for(moved, step=0.05, what="the window to follow the drag")
            finally:
                subprocess.run(xdo + ["mouseup", "1"], check=True)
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
    display = start_suite()
    unittest.main(verbosity=2)
