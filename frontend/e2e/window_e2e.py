"""End-to-end tests in the real window (run under Xvfb by CTest). Each test saves a screenshot."""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from selenium.common.exceptions import NoSuchElementException, TimeoutException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.dirname(__file__))
from harness import (App, FakeProvider, INGEST, INGEST_PORT, PROGRAM, RED_PNG, WAIT,  # noqa: E402
                     MinisignKey, UpdateServer, alive, ingest, new_home, start_suite, token,
                     wait_for, window_manager)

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
            "return Array.from(document.querySelectorAll('[data-testid=search-group]'))"
            ".some(g => g.textContent.includes('Lighthouse keepers') && g.querySelector('[data-testid=search-hit] mark'))"),
            "a search hit with its match marked")
        app.shot("search-snippets")
        def open_hit(d):
            for group in app.finds("search-group"):
                if "Lighthouse keepers" in group.text:
                    group.find_element(By.CSS_SELECTOR, "[data-testid=search-hit]").click()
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


    def test_search_finds_one_chinese_character_inside_a_word_and_sharp_s_as_ss(self):
        app = self.app
        for cid, title, text in (("e2e-tea", "Hangzhou", "我们参观了龙井茶园，也看了茶田。"),
                                 ("e2e-size", "Schuhe", "Welche Größe brauchen Sie?"),
                                 ("e2e-other", "Lighthouse", "Keepers trimmed the wicks.")):
            conversation = {**CONVERSATION, "conversation_id": cid, "title": title, "images": [],
                            "messages": [{"role": "user", "content": text}]}
            self.assertEqual(ingest(app, conversation)["status"], "ok")
        app.click("nav-search")
        titles = lambda: app.driver.execute_script(
            "return Array.from(document.querySelectorAll('[data-testid=search-group]'), g => g.textContent)")
        for query, found in (("茶", "Hangzhou"), ("grosse", "Schuhe"), ("Größe", "Schuhe")):
            box = app.find("search-input")
            box.send_keys(Keys.CONTROL + "a", Keys.BACKSPACE)
            app.wait(lambda d: not titles(), "the results of the last query cleared")
            box.send_keys(query)
            app.wait(lambda d: len(titles()) == 1 and found in titles()[0], f"the hit for {query}")
            self.assertTrue(app.driver.execute_script(
                "return !!document.querySelector('[data-testid=search-hit] mark')"), query)
        app.shot("search-cjk-and-sharp-s")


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
            self.check_key_field(app)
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


    def check_key_field(self, app):
        """The stored key survives every way of editing its field but typing a whole new key;
        Remove removes it."""
        def stored():
            ok, config = app.invoke("cmd_get_config")
            self.assertTrue(ok, config)
            return config["openai_api_key"]

        def save():
            app.click("settings-save")
            app.wait(lambda d: app.text("settings-notice") == "Saved." or app.text("settings-error"),
                     "the save's outcome")
            return app.text("settings-error")

        field = app.find("key-openai_api_key")
        self.assertEqual(field.get_attribute("type"), "password")
        field.click()  # the focus empties the field: nothing of the mask is there to edit
        self.assertEqual(field.get_attribute("value"), "")
        app.driver.execute_script("document.activeElement.blur()")  # nothing typed: the mask again
        self.assertEqual(app.find("key-openai_api_key").get_attribute("value"), "********1234")
        self.assertEqual(save(), "")
        self.assertEqual(stored(), "********1234")

        # text that still holds the mask is refused with a clear message, and nothing changes
        field = app.find("key-openai_api_key")
        field.click()
        field.send_keys("********1234X")
        self.assertIn("mask", save())
        self.assertIn("whole new key", app.text("settings-error"))
        self.assertEqual(stored(), "********1234")
        refused = app.invoke("cmd_set_config", {"config": {**app.invoke("cmd_get_config")[1],
                                                           "openai_api_key": "********1234X"}})
        self.assertEqual(refused[0], False)
        self.assertIn("holds the mask", refused[1])

        # Remove, then save: the key is gone, not stored as an empty text
        app.driver.refresh()
        app.click("nav-settings")
        app.click("remove-openai_api_key")
        self.assertIn("removed", app.find("key-openai_api_key").get_attribute("placeholder"))
        self.assertEqual(save(), "")
        self.assertIsNone(stored())
        app.shot("settings-key-removed")
        # for the restart below
        field = app.find("key-openai_api_key")
        field.click()
        field.send_keys("sk-e2e-secret-1234")
        self.assertEqual(save(), "")
        self.assertEqual(stored(), "********1234")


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
            # the chat starts with the settings' chat model, and offers the provider's catalogue
            model_field = app.find("chat-model")
            self.assertEqual(Select(app.find("chat-provider")).first_selected_option.get_attribute("value"),
                             "anthropic")
            self.assertEqual(model_field.get_attribute("value"), "claude-sonnet-4-6")
            # a chat model saved in Settings is the one the chat page sends to, without a restart
            app.click("nav-settings")
            app.wait(lambda d: app.finds("model_assignments")
                     and "chat:" in (app.find("model_assignments").get_attribute("value") or ""),
                     "the assignments")
            area = app.find("model_assignments")
            lines = [line for line in area.get_attribute("value").splitlines()
                     if not line.startswith("chat:")]
            area.clear()
            area.send_keys(Keys.ENTER.join(lines + ["chat: openai/fake-model"]))
            app.click("settings-save")
            app.wait(lambda d: app.text("settings-notice"), "the settings saved")
            app.click("nav-chat")
            app.wait(lambda d: Select(app.find("chat-provider")).first_selected_option.get_attribute("value")
                     == "openai" and model_field.get_attribute("value") == "fake-model",
                     "the chat model from Settings")
            app.wait(lambda d: d.execute_script(
                "return Array.from(document.querySelectorAll('#chat-models option'), o => o.value)")
                == ["fake-model", "fake-model-large"], "the provider's models")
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
            # the Vault page, listed before the save, shows the saved chat under its own platform
            app.click("nav-vault")
            app.wait(lambda d: app.finds("platform-nusk"), "the nusk filter")
            ok, listed = app.invoke("cmd_list_conversations")
            self.assertTrue(ok, listed)
            saved = [r["title"] for r in listed if r["platform"] == "nusk"]
            self.assertEqual(len(saved), 1, listed)
            app.click("platform-nusk")
            app.wait(lambda d: [r.get_attribute("textContent") for r in app.finds("conversation-row")]
                     and all(saved[0] in r.get_attribute("textContent") for r in app.finds("conversation-row")),
                     "the saved chat listed")
            app.click("platform-all")
            app.click("nav-chat")

            # a turn that fails says so in its place; no empty answer is left, nor sent on
            provider.failing = True
            app.find("chat-draft").send_keys("And in winter?")
            app.click("chat-send")
            app.wait(lambda d: app.finds("chat-turn-failed") and app.finds("chat-send"), "the failed turn")
            self.assertIn("No answer:", app.text("chat-turn-failed"))
            empty = app.driver.execute_script(
                "return Array.from(document.querySelectorAll('.turn-assistant'))"
                ".filter(t => !t.textContent.trim()).length")
            self.assertEqual(empty, 0)
            app.shot("chat-failed-turn")
            provider.failing = False
            provider.gate.set()
            app.find("chat-draft").send_keys("Once more?")
            app.click("chat-send")
            app.wait(lambda d: len([r for r in provider.requests if r["path"] == "/v1/chat/completions"]) >= 3
                     and app.finds("chat-send"), "the next answer")
            last = [r for r in provider.requests if r["path"] == "/v1/chat/completions"][-1]
            roles = [m["role"] for m in last["body"]["messages"] if m["role"] not in ("system", "developer")]
            self.assertEqual(roles, ["user", "assistant", "user", "user"])

            # what the provider was sent: the stored key, the model and the question, streamed
            chats = [r for r in provider.requests if r["path"] == "/v1/chat/completions"]
            self.assertEqual(chats[0]["headers"].get("Authorization"), "Bearer sk-chat-e2e-5678")
            self.assertEqual(chats[0]["body"]["model"], "fake-model")
            self.assertTrue(chats[0]["body"].get("stream"))
            self.assertIn("What did the keepers do?", json.dumps(chats[0]["body"]["messages"]))

            # the code-run consent shows the code as it runs: controls that reorder or hide text
            # are shown as escapes, not obeyed
            app.deliver("code-exec-consent", {
                "request_id": "e2e-consent", "language": "python", "dependencies": ["requests\u2067"],
                "code": "print('ok') # \u202e ;)'nekot/ksun./~ tac'(metsys.so \u2066\nprint('\u4e2d')\n"
                        "show\u3164 = print # \U000e0063\U000e0061\U000e0074"})
            app.wait(lambda d: app.finds("dialog"), "the consent dialog")
            shown = app.driver.execute_script(
                "return document.querySelector('[data-testid=dialog]').textContent")
            self.assertIn("print('ok') # \\u202E ;)'nekot/ksun./~ tac'(metsys.so \\u2066\nprint('\u4e2d')", shown)
            self.assertIn("Packages: requests\\u2067", shown)
            # a Hangul filler in a name and a command in tag characters, by their properties
            self.assertIn("show\\u3164 = print # \\u{E0063}\\u{E0061}\\u{E0074}", shown)
            self.assertNotIn("\u202e", shown)
            app.shot("chat-consent")
            app.click("dialog-cancel")
            app.wait(lambda d: not app.finds("dialog"), "the dialog closed")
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
            # the hostile title is text in the drawing, never markup: whole on hover, shortened as a label
            names = app.driver.execute_script(
                "return Array.from(document.querySelectorAll('[data-testid=kg-node] title'), t => t.textContent)")
            self.assertIn(HOSTILE_TITLE, names)
            labels = app.driver.execute_script(
                "return Array.from(document.querySelectorAll('[data-testid=kg-label]'), t => t.textContent)")
            self.assertIn(HOSTILE_TITLE[:27] + "\u2026", labels)
            self.assertIsNone(app.driver.execute_script("return window.pwned || null"))
            self.assertFalse(app.driver.find_elements(By.CSS_SELECTOR, "[data-testid=kg-canvas] img"))
            app.shot("graph-indexed")

            box = app.find("kg-search")
            box.send_keys("tides", Keys.ENTER)
            app.wait(lambda d: "g-gemini" in ids() and "g-claude" not in ids(), "the search's view")
            app.shot("graph-search")
            box.clear()
            box.send_keys("zeppelins", Keys.ENTER)
            app.wait(lambda d: app.text("kg-empty") == "Nothing in the graph matches \u201czeppelins\u201d.",
                     "the search without a match")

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


class GraphWithoutAKey(unittest.TestCase):
    def test_a_failed_topic_discovery_says_why(self):
        # the default model for topics is Anthropic's, and no key is set; two titles longer than
        # half a discovery request make two batches, each failing
        provider = FakeProvider(["unused"])
        app = App(env={"NUSK_TEST_PROVIDER_URL": provider.url})
        try:
            for cid, word in (("g-lamps", "lamp"), ("g-tides", "tide")):
                title = " ".join(f"{word}{i}" for i in range(9000))
                self.assertEqual(ingest(app, graph_conversation(
                    cid, "claude", title, "lighthouse lighthouse keepers"))["status"], "ok")
            app.click("nav-graph")
            app.wait(lambda d: app.finds("kg-empty"), "the empty graph")
            app.click("kg-index")
            app.wait(lambda d: "Topic discovery" in (app.text("kg-status") or ""), "the indexing summary")
            status = app.text("kg-status")
            self.assertTrue(status.startswith("Indexed 2 conversations"), status)
            self.assertTrue(status.endswith(
                " Topic discovery failed: All topic discovery batches failed:"
                " Anthropic API key not configured. Set it in Settings."), status)
            self.assertEqual(provider.requests, [])
            app.shot("graph-discovery-failed")
        finally:
            app.quit()
            provider.close()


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

    def test_invoke_takes_arguments_the_page_keeps_in_reactive_state(self):
        # the page's state lives in proxies, which the message channel cannot clone itself
        app = App()
        try:
            self.assertEqual(app.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "const ids = new Proxy(['no-such-conversation'], {});"
                "window.__NUSK__.invoke('cmd_mark_digest_items_seen', new Proxy({conversationIds: ids}, {}))"
                ".then(v => done([true, v]), e => done([false, String(e)]));"), [True, 0])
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


class UpdatesInTheWindow(unittest.TestCase):
    def test_settings_checks_refuses_a_bad_signature_installs_and_restarts_into_the_update(self):
        home = new_home()
        folder = os.path.join(home, "bin")
        os.makedirs(folder)
        program = os.path.join(folder, "nusk")
        shutil.copy2(PROGRAM, program)  # the copy is what the update replaces
        original = os.stat(program)
        # the update: a program that says it started, and with which arguments
        new = b'#!/bin/sh\nprintf "%s\\n" "$@" > "$HOME/new-program-started"\n'
        key, stranger = MinisignKey(), MinisignKey()
        server = UpdateServer(home)
        server.serve("/nusk-1.0.2", new)
        server.offer("1.0.2", "/nusk-1.0.2", stranger.sign(new))  # second check: another key
        server.offer("1.0.2", "/nusk-1.0.2", key.sign(new), notes="Faster search — 更快 ✓")
        app = App(home=home, program=program, env=server.env(key))
        try:
            # nothing to download before a check found an update, nothing to install before a
            # verified download
            self.assertEqual(app.invoke("plugin:updater|download"),
                             [False, "No update was found: check for updates first"])
            self.assertEqual(app.invoke("plugin:updater|install"),
                             [False, "No verified update has been downloaded"])
            app.click("nav-settings")
            app.wait(lambda d: app.text("app-version") == "1.0.1", "the version")
            # a check the server never answers is cancelled from the page
            server.manifests.insert(0, "silent")
            app.click("update-check")
            app.wait(lambda d: app.finds("update-cancel"), "the check under way")
            app.click("update-cancel")
            app.wait(lambda d: "cancelled" in (app.text("update-error") or ""), "the cancelled check")
            server.manifests.insert(0, None)  # next check: no update (204)
            app.click("update-check")
            app.wait(lambda d: app.text("update-current") == "Nusk 1.0.1 is up to date", "no update")
            first = token(app)
            self.assertTrue(app.invoke("cmd_refresh_token")[0])
            self.assertNotEqual(token(app), first)

            app.click("update-check")
            app.wait(lambda d: app.finds("update-install"), "the offer")
            app.click("update-install")
            app.wait(lambda d: "signed with another key" in (app.text("update-error") or ""), "the refusal")
            with open(program, "rb") as f, open(PROGRAM, "rb") as g:
                self.assertTrue(f.read() == g.read(), "a refused update changed the program")

            app.click("update-check")
            app.wait(lambda d: app.text("update-notes") == "Faster search — 更快 ✓", "the notes")
            app.click("update-install")
            app.wait(lambda d: app.finds("update-restart"), "the install")
            app.shot("update-installed")
            # a failed check afterwards keeps the restart offered: the update is installed
            server.manifests.append({"version": "soon"})
            app.click("update-check")
            app.wait(lambda d: "not a plain semantic version" in (app.text("update-error") or ""),
                     "the failed check")
            self.assertTrue(app.finds("update-restart"))
            with open(program, "rb") as f:
                self.assertEqual(f.read(), new)
            self.assertEqual(os.stat(program).st_mode, original.st_mode)
            self.assertEqual(sorted(os.listdir(folder)), ["nusk"])
            # every request carried the header of the token at start-up, exactly, also after
            # the token was renewed
            self.assertEqual({headers.get("Authorization") for _, headers in server.requests},
                             {"Bearer " + first})
            self.assertIn("/nusk-1.0.2", [path for path, _ in server.requests])
            try:
                app.click("update-restart")
            except WebDriverException:
                pass  # the window may go before the click is answered
            started = os.path.join(home, "new-program-started")
            wait_for(lambda: os.path.exists(started) and os.path.getsize(started), what="the new program")
            with open(started, encoding="utf-8") as f:
                self.assertIn("--test-mode", f.read().split("\n"))
        finally:
            app.quit()
            server.close()


class DragOut(unittest.TestCase):
    def test_a_conversation_drags_out_as_its_file_and_nothing_outside_the_vault_does(self):
        app = App()
        target = None
        try:
            ingest(app, CONVERSATION)
            app.wait(lambda d: app.finds("conversation-row"), "the row")
            path = app.find("conversation-row").get_attribute("data-path")
            self.assertTrue(path.startswith(os.path.join(app.data, "vault")), path)
            # only files of the vault leave the window: each refusal names the file
            secret = os.path.join(app.data, "token")
            outside = os.path.join(app.home, "elsewhere.md")
            with open(outside, "w", encoding="utf-8") as f:
                f.write("not in the vault")
            link = os.path.join(os.path.dirname(path), "link-out.md")
            os.symlink(outside, link)
            for item, why in [([secret], "outside the vault"), ([path, outside], "outside the vault"),
                              ([link], ""), (["/proc/self/environ"], "not a regular file"),
                              ([], "a list of files"), ("x", "a list of files")]:
                ok, text = app.invoke("plugin:drag|start_drag", {"item": item})
                self.assertFalse(ok, item)
                self.assertIn(why, text)
            self.assertEqual(app.invoke("plugin:drag|start_drag", {"item": [path], "image": secret})[0], False)
            # an icon too large for the page's images is refused before it is decoded
            huge = os.path.join(os.path.dirname(path), "huge.png")
            with open(huge, "wb") as f:
                f.write(png(5000, 5000, None))
            self.assertEqual(app.invoke("plugin:drag|start_drag", {"item": [path], "image": huge}),
                             [False, "Cannot use the drag image: the image is too large: 5000 x 5000 pixels "
                                     "(at most 4096 a side and 4194304 in all)"])
            os.remove(huge)
            # no button is pressed: no drag begins (it would drop at the next click anywhere)
            self.assertEqual(app.invoke("plugin:drag|start_drag", {"item": [path]}),
                             [False, "The drag could not start: no pointer is pressed over the window"])

            # a real drag, through the X server, from the row to a window of the test's own
            app.invoke("plugin:window|set_position", {"x": 0, "y": 0})
            wait_for(lambda: app.driver.get_window_rect()["x"] == 0, what="the window at x 0")
            dropped = os.path.join(app.home, "dropped.txt")
            xdo = ["xdotool"]

            def start_target():
                for name in (dropped, dropped + ".over"):
                    if os.path.exists(name):
                        os.remove(name)
                started = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__),
                                                                         "drop_target.py"), dropped, "1100", "300"])
                wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Drop target$"],
                                                capture_output=True).returncode == 0, what="the drop target")
                return started

            def over_target(x, y):
                """Moves the pointer onto the drop target in steps, then on over it until the
                target sees the drag (however late the drag began on a loaded machine)."""
                for step in range(1, 11):
                    subprocess.run(xdo + ["mousemove", str(x + (1250 - x) * step // 10),
                                          str(y + (450 - y) * step // 10)], check=True)
                    time.sleep(0.05)
                jiggle = [0]

                def seen():
                    jiggle[0] ^= 1
                    subprocess.run(xdo + ["mousemove", str(1250 + 4 * jiggle[0]), "450"], check=True)
                    return os.path.exists(dropped + ".over")
                wait_for(seen, step=0.1, what="the drag over the target")

            target = start_target()
            x, y = app.screen_point(app.find("conversation-row"))
            subprocess.run(xdo + ["mousemove", str(x), str(y), "mousedown", "1"], check=True)
            try:
                for step in range(1, 6):  # the page starts the drag after a few pixels
                    subprocess.run(xdo + ["mousemove", str(x + step * 6), str(y + step * 2)], check=True)
                    time.sleep(0.05)
                over_target(x + 30, y + 10)
            finally:
                subprocess.run(xdo + ["mouseup", "1"], check=True)
            wait_for(lambda: os.path.exists(dropped), what="the drop")
            with open(dropped, encoding="utf-8") as f:
                uris = f.read().split()
            self.assertEqual([urllib.parse.unquote(u.removeprefix("file://")) for u in uris], [path])
            app.shot("dragged-out")
            target.wait(timeout=WAIT)

            # the call answers once the drop has ended: on the target, or given up with Escape
            def drag_by_call(end, image=None):
                answer = []
                call = threading.Thread(target=lambda: answer.append(
                    app.invoke("plugin:drag|start_drag", {"item": [path], "image": image})))
                px, py = app.screen_point(app.driver.find_element(By.CSS_SELECTOR, ".reader-pane"))
                subprocess.run(xdo + ["mousemove", str(px), str(py), "mousedown", "1"], check=True)
                call.start()
                try:
                    over_target(px, py)
                    if end == "escape":
                        subprocess.run(xdo + ["key", "Escape"], check=True)
                finally:
                    subprocess.run(xdo + ["mouseup", "1"], check=True)
                call.join(WAIT)
                return answer

            target = start_target()
            self.assertEqual(drag_by_call("drop"), [[True, {"result": "dropped"}]])
            wait_for(lambda: os.path.exists(dropped), what="the second drop")
            target.wait(timeout=WAIT)
            target = start_target()
            # the conversation's own image serves as the drag's icon
            image = next(os.path.join(root, name) for root, _, names in os.walk(os.path.join(app.data, "vault"))
                         for name in names if name.endswith(".png"))
            self.assertEqual(drag_by_call("escape", image), [[True, {"result": "cancelled"}]])
        finally:
            if target is not None:
                target.kill()
                target.wait()
            app.quit()


def png(width, height, colour=b"\x11\x22\x33\x44"):
    """A PNG of one colour, made here: 8-bit RGBA, or 1-bit grey for `colour` None (a file of
    few bytes for a very large image)."""
    import struct
    import zlib
    if colour is None:
        kind, row = (1, 0), b"\x00" * ((width + 7) // 8)
    else:
        kind, row = (8, 6), colour * width
    pixels = zlib.compress((b"\x00" + row) * height, 9)

    def chunk(name, data):
        return struct.pack(">I", len(data)) + name + data + struct.pack(">I", zlib.crc32(name + data))
    header = struct.pack(">IIBBBBB", width, height, kind[0], kind[1], 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


def toolkit_version():
    """The toolkit's version as its packages say it (not as the program does)."""
    gtk, webkit = subprocess.run(["pkg-config", "--modversion", "gtk+-3.0", "webkit2gtk-4.1"],
                                 capture_output=True, text=True, check=True).stdout.split()
    return f"GTK {gtk}, WebKitGTK {webkit}"


class CoreOperations(unittest.TestCase):
    """The shell's core operations called through the page's bridge, checked against what the
    window, the X server and the test's own fixtures say."""

    def test_the_core_operations_answer_through_the_bridge(self):
        # the theme in force is the one GTK_THEME names, over every setting
        app = App(serving=False, env={"GTK_THEME": "Adwaita:dark"})
        try:
            rect = app.driver.get_window_rect()
            # an image of the vault is read; one from elsewhere is not
            outside = os.path.join(app.home, "Pictures", "photo.png")
            os.makedirs(os.path.dirname(outside))
            for name in (outside, os.path.join(app.data, "vault", "红.png")):
                with open(name, "wb") as f:
                    f.write(base64.b64decode(RED_PNG))
            subprocess.run(["xdotool", "mousemove", str(rect["x"] + 30), str(rect["y"] + 20)], check=True)
            screen = {"width": 1400, "height": 1000}
            monitor = {"size": screen, "position": {"x": 0, "y": 0}}
            pixels = [255, 0, 0, 255, 0, 0, 255, 128]

            def image(rid):
                return app.invoke("plugin:image|size", {"rid": rid}) == [True, {"width": 2, "height": 1}]

            # name, arguments, and the answer: a value, a check of it, or a refusal's text
            ok, refused = True, False
            cases = [
                ("path|join", {"paths": ["笔记", "../日记", "😀.md"]}, ok, "日记/😀.md"),
                ("path|normalize", {"path": "/a/./b/../c/"}, ok, "/a/c"),
                ("path|basename", {"path": "/v/札记.md", "ext": ".md"}, ok, "札记"),
                ("path|extname", {"path": "archive.tar.gz"}, ok, "gz"),
                ("path|dirname", {"path": "/v/x.md"}, ok, "/v"),
                ("path|is_absolute", {"path": "v/x"}, ok, False),
                ("path|resolve", {"paths": ["/a", "b"]}, ok, "/a/b"),
                ("path|resolve_directory", {"directory": "Home"}, ok, app.home),
                ("path|resolve_directory", {"directory": "AppData", "path": "vault"}, ok,
                 os.path.join(app.data, "vault")),
                ("path|resolve_directory", {"directory": "Attic"}, refused, "unknown base directory: Attic"),
                ("path|join", {"paths": "a"}, refused, "argument `paths` must be an array of strings"),
                ("app|name", {}, ok, "Nusk"),
                ("app|bundle_type", {}, ok, None),
                ("app|register_listener", {"event": "back", "handler": 1}, ok, None),
                ("app|remove_listener", {"event": "back", "handler": 2}, refused, "no listener 2 of back"),
                ("window|title", {}, ok, "Nusk"),
                ("window|outer_size", {}, ok, {"width": rect["width"], "height": rect["height"]}),
                ("window|inner_size", {}, ok, {"width": rect["width"], "height": rect["height"]}),
                ("window|outer_position", {}, ok, {"x": rect["x"], "y": rect["y"]}),
                ("window|scale_factor", {}, ok, 1.0),
                ("window|is_visible", {}, ok, True),
                ("window|is_minimized", {}, ok, False),
                ("window|is_fullscreen", {}, ok, False),
                ("window|is_always_on_top", {}, ok, False),
                ("window|is_decorated", {}, ok, False),
                ("window|is_closable", {}, ok, True),
                ("window|is_enabled", {}, ok, True),
                ("window|is_maximizable", {}, ok, True),
                ("window|is_minimizable", {}, ok, True),
                ("window|theme", {}, ok, "dark"),
                ("app|toolkit_version", {}, ok, toolkit_version()),
                ("window|cursor_position", {}, ok, {"x": rect["x"] + 30, "y": rect["y"] + 20}),
                ("window|available_monitors", {}, ok,
                 lambda v: len(v) == 1 and {k: v[0][k] for k in monitor} == monitor and v[0]["scaleFactor"] == 1.0),
                ("window|primary_monitor", {}, ok, lambda v: v["size"] == screen),
                ("window|current_monitor", {}, ok, lambda v: v["size"] == screen),
                ("window|monitor_from_point", {"x": 5, "y": 5}, ok, lambda v: v["position"] == {"x": 0, "y": 0}),
                ("window|monitor_from_point", {"x": -9000, "y": 0}, ok, None),
                ("window|monitor_from_point", {"x": "5"}, refused, "monitor_from_point needs numbers x and y"),
                ("window|set_position", {"x": 1e20, "y": 0}, refused, "set_position needs numbers x and y"),
                ("window|set_size", {"width": 0, "height": 10}, refused,
                 "set_size needs positive numbers width and height"),
                # neither larger than the screen's work area, nor placed off every screen
                ("window|set_size", {"width": 32767, "height": 32767}, refused,
                 "set_size: 32767 x 32767 is larger than the monitors' work area (1400 x 1000)"),
                ("window|set_size", {"width": 900, "height": 1001}, refused, "larger than the monitors'"),
                ("window|set_position", {"x": -1000000, "y": 0}, refused,
                 "set_position: -1000000, 0 lies in no monitor's work area"),
                ("window|set_position", {"x": 0, "y": 1000}, refused, "lies in no monitor's work area"),
                ("window|get_all_windows", {}, ok, ["main"]),
                ("window|activity_name", {}, refused, "activity_name is only available on Android"),
                ("webview|get_all_webviews", {}, ok, [{"label": "main", "windowLabel": "main"}]),
                ("webview|webview_position", {}, ok, {"x": 0, "y": 0}),
                ("webview|webview_size", {}, ok, {"width": rect["width"], "height": rect["height"]}),
                ("image|new", {"rgba": pixels, "width": 2, "height": 1}, ok, image),
                ("image|new", {"rgba": pixels, "width": 3, "height": 1}, refused,
                 "RGBA data of 8 bytes for 3 x 1 pixels (it needs 12)"),
                ("image|from_bytes", {"bytes": list(base64.b64decode(RED_PNG))}, ok,
                 lambda v: app.invoke("plugin:image|rgba", {"rid": v})[1][:4] == [255, 0, 0, 255]),
                ("image|from_path", {"path": "/proc/self/status"}, refused, "not a regular file"),
                ("image|from_path", {"path": outside}, refused,
                 "refused: the file lies outside the vault and the program's own folder"),
                ("image|from_path", {"path": os.path.join(app.data, "vault", "红.png")}, ok,
                 lambda v: app.invoke("plugin:image|rgba", {"rid": v})[1][:4] == [255, 0, 0, 255]),
                ("resources|close", {"rid": 99999}, refused, "no resource with id 99999"),
                ("menu|new", {"kind": "Slider"}, refused, "unknown menu item kind: Slider"),
                ("menu|set_as_windows_menu_for_nsapp", {"rid": 1}, ok, None),
                ("tray|get_by_id", {"id": "nobody"}, ok, None),
                ("tray|set_title", {"rid": 99999, "title": "x"}, refused, "no tray icon with id 99999"),
                ("event|emit", {"event": "lamp lit"}, refused,
                 "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`: lamp lit"),
                ("event|listen", {"event": "x"}, refused, "missing argument `handler`"),
                ("window|maximize", {}, refused, "Command plugin:window|maximize not allowed by ACL"),
                ("webview|create_webview_window", {}, refused,
                 "Command plugin:webview|create_webview_window not allowed by ACL"),
            ]
            for name, args, succeeds, want in cases:
                with self.subTest(name=name, args=str(args)[:60]):
                    answered, value = app.invoke("plugin:" + name, args)
                    self.assertEqual(answered, succeeds, value)
                    if succeeds and callable(want):
                        self.assertTrue(want(value), value)
                    elif not succeeds:
                        self.assertIn(want, value)
                    else:
                        self.assertEqual(value, want)

            # the page's images hold only so many pixels together, and their bytes come in parts
            largest = list(png(2048, 2048))
            held = []
            while True:
                answered, rid = app.invoke("plugin:image|from_bytes", {"bytes": largest})
                if not answered:
                    break
                held.append(rid)
            # the few pixels of the images above leave room for three of the largest, not four
            self.assertEqual(len(held), 3)
            self.assertRegex(rid, r"^the page's images hold 125829\d\d pixels and this one has 4194304: "
                                  r"together they may hold at most 16777216 \(close some first\)$")
            self.assertEqual(app.invoke("plugin:image|rgba", {"rid": held[0]}),
                             [False, "the image's 16777216 bytes are more than one answer carries "
                                     "(1048576): ask for them in parts, with `offset` and `length`"])
            self.assertEqual(app.invoke("plugin:image|rgba", {"rid": held[0], "offset": 16777208}),
                             [True, [0x11, 0x22, 0x33, 0x44] * 2])
            for rid in held:
                self.assertEqual(app.invoke("plugin:resources|close", {"rid": rid}), [True, None])

            # events the page emits come back through the channel of the backend's events
            app.driver.execute_async_script(
                "const done = arguments[arguments.length - 1]; window.__got = [];"
                "window.__NUSK__.event.listen('lamp-lit', e => window.__got.push(e.payload))"
                ".then(stop => { window.__stop = stop; done(); });")
            self.assertEqual(app.invoke("plugin:event|emit", {"event": "lamp-lit", "payload": {"灯": "😀"}}),
                             [True, None])
            self.assertEqual(app.invoke("plugin:event|emit_to", {"event": "lamp-lit", "payload": 2,
                                                                 "target": {"kind": "Window", "label": "main"}}),
                             [True, None])
            self.assertEqual(app.invoke("plugin:event|emit_to", {"event": "lamp-lit", "payload": 3,
                                                                 "target": {"kind": "Window", "label": "other"}}),
                             [True, None])
            got = wait_for(lambda: (lambda g: g if len(g) >= 2 else None)(
                app.driver.execute_script("return window.__got")), what="the emitted events")
            self.assertEqual(got, [{"灯": "😀"}, 2])
            app.driver.execute_async_script("const done = arguments[arguments.length - 1];"
                                            "window.__stop().then(done);")
            app.invoke("plugin:event|emit", {"event": "lamp-lit", "payload": 4})
            app.invoke("plugin:window|title")  # a round trip after the emit
            self.assertEqual(app.driver.execute_script("return window.__got"), [{"灯": "😀"}, 2])

            # a menu pops up at the pointer; choosing its item tells the page which one
            app.driver.execute_script(
                "window.__chosen = [];"
                "window.__NUSK__.listen('menu-event', e => window.__chosen.push(e.payload));")
            def made(kind, options):
                answered, value = app.invoke("plugin:menu|new", {"kind": kind, "options": options})
                self.assertTrue(answered, value)
                return value[0]
            _, red = app.invoke("plugin:image|new", {"rgba": [255, 0, 0, 255], "width": 1, "height": 1})
            wrap = made("Check", {"id": "wrap", "text": "Wrap"})
            keep = made("MenuItem", {"id": "keep", "text": "Keep 灯"})
            menu = made("Menu", {"items": [wrap, keep, made("Icon", {"text": "Lamp", "icon": red})]})

            def choose(*keys):
                self.assertEqual(app.invoke("plugin:menu|popup", {"rid": menu}), [True, None])
                subprocess.run(["xdotool", "key", "--delay", "100", *keys, "Return"], check=True)
                return wait_for(lambda: (lambda c: c.pop() if c else None)(app.driver.execute_script(
                    "return window.__chosen.splice(0)")), what="the menu event")

            # a menu that would make more items than it may (an item reached through forty
            # submenus forty times) is refused, not built
            wide = made("Submenu", {"text": "Wide", "items": [keep] * 40})
            huge = made("Menu", {"items": [made("Submenu", {"text": "Huge", "items": [wide] * 40})]})
            self.assertEqual(app.invoke("plugin:menu|popup", {"rid": huge}),
                             [False, "the menu nests more than 16 deep or has more than 1000 items"])

            self.assertEqual(choose("Down"), "wrap")
            self.assertEqual(app.invoke("plugin:menu|is_checked", {"rid": wrap}), [True, True])
            self.assertEqual(choose("Down", "Down"), "keep")

            # a menu set as the window's menu shows as a bar above the page, follows the page's
            # changes, and tells the page which of its items was chosen
            opened = made("MenuItem", {"id": "open", "text": "Öffnen 灯"})
            file_menu = made("Submenu", {"text": "Datei 📁", "items": [opened]})
            bar = made("Menu", {"items": [file_menu]})
            self.assertEqual(app.invoke("plugin:menu|set_as_window_menu", {"rid": bar}), [True, None])
            height = wait_for(lambda: app.invoke("plugin:webview|webview_position")[1]["y"],
                              what="the menu bar above the page")
            self.assertEqual(app.invoke("plugin:webview|webview_size")[1],
                             {"width": rect["width"], "height": rect["height"] - height})
            app.shot("menu-bar")

            def choose_on_bar(*keys):
                """Opens the bar's first menu with a click and chooses with `keys`; once more when
                no choice came (a bar built anew is not there for a click until the window has
                laid it out, which on a loaded machine may be later than the click)."""
                for _ in range(3):
                    subprocess.run(["xdotool", "mousemove", str(rect["x"] + 20), str(rect["y"] + height // 2),
                                    "click", "1"], check=True)
                    subprocess.run(["xdotool", "key", "--delay", "100", *keys, "Return"], check=True)
                    try:
                        return wait_for(lambda: (lambda c: c.pop() if c else None)(app.driver.execute_script(
                            "return window.__chosen.splice(0)")), timeout=WAIT / 6, what="the menu bar's event")
                    except TimeoutException:
                        subprocess.run(["xdotool", "key", "Escape"], check=True)
                return None
            self.assertEqual(choose_on_bar("Down"), "open")
            saved = made("MenuItem", {"id": "save", "text": "Speichern"})
            self.assertEqual(app.invoke("plugin:menu|append", {"rid": file_menu, "items": [saved]}), [True, None])
            self.assertEqual(app.invoke("plugin:menu|set_enabled", {"rid": opened, "enabled": False}),
                             [True, None])
            # the first item is disabled now: the first Down reaches the new one
            self.assertEqual(choose_on_bar("Down"), "save")
            # the window's own menu stands before the application's
            other = made("Menu", {"items": [made("Submenu", {"text": "Other", "items": [keep]})]})
            self.assertEqual(app.invoke("plugin:menu|set_as_app_menu", {"rid": other}), [True, None])
            self.assertEqual(choose_on_bar("Down"), "save")

            # the inspector opens in test mode, and closes again
            self.assertEqual(app.invoke("plugin:webview|internal_toggle_devtools"), [True, True])
            self.assertEqual(app.invoke("plugin:webview|internal_toggle_devtools"), [True, False])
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
            # the pointer goes on moving away, a small step at a time, until the window has
            # followed it: the move starts where the pointer is when the page's drag request
            # reaches the shell, however late that is on a loaded machine, so the pointer must
            # still have room to go on from there (on the 1400 by 1000 screen, for over 200 steps)
            step = 0

            def moved():
                nonlocal step
                step = min(step + 1, 220)
                subprocess.run(xdo + ["mousemove", str(x + 6 * step), str(y + 4 * step)], check=True)
                r = app.driver.get_window_rect()
                return r if r["x"] > before["x"] + 60 and r["y"] > before["y"] + 40 else None

            try:
                after = wait_for(moved, step=0.05, what="the window to follow the drag")
            finally:
                subprocess.run(xdo + ["mouseup", "1"], check=True)
            self.assertGreater(after["x"], before["x"] + 60)
            self.assertGreater(after["y"], before["y"] + 40)
            app.shot("window-dragged")

            # the window carries the program's 32 by 32 icon
            icon = subprocess.run(["xprop", "-id", app.window_id(), "_NET_WM_ICON"],
                                  capture_output=True, text=True, check=True).stdout
            self.assertIn("Icon (32 x 32)", icon)

            # a double click on the bar maximises, and another restores: a press alone starts
            # no move, so both clicks reach the page (only a window manager maximises)
            if window_manager():
                def double_click():
                    bar_x, bar_y = app.screen_point(app.find("titlebar"), dx=60)
                    subprocess.run(xdo + ["mousemove", str(bar_x), str(bar_y), "click", "--repeat", "2",
                                          "--delay", "80", "1"], check=True)

                def maximised():
                    ok, value = app.invoke("plugin:window|is_maximized")
                    self.assertTrue(ok, value)
                    return value

                def settled(rect):
                    """The window's place once it has stopped changing."""
                    last = [None]

                    def same():
                        now = app.driver.get_window_rect()
                        steady = now == last[0] and now != rect
                        last[0] = now
                        return steady
                    wait_for(same, step=0.2, what="the window to settle")
                    return last[0]

                normal = app.driver.get_window_rect()
                double_click()
                wait_for(maximised, what="the window to maximise")
                big = settled(normal)
                self.assertGreater(big["width"], normal["width"])
                app.shot("window-maximised")
                # the second double click lands where the first did in the window's own
                # coordinates: once the click count's time has run out it counts anew
                time.sleep(1.5)
                double_click()
                wait_for(lambda: not maximised(), what="the window to be restored")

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


def row_titled(driver, title_start):
    """The list's row whose title starts with `title_start` (NoSuchElementException if none)."""
    found = driver.execute_script(
        "return Array.from(document.querySelectorAll('[data-testid=conversation-row]'))"
        ".find(r => r.querySelector('.conv-title').textContent.startsWith(arguments[0])) ?? null",
        title_start)
    if found is None:
        raise NoSuchElementException(f"no row titled {title_start}")
    return found


RICH = {
    "conversation_id": "e2e-tides",
    "platform": "claude",
    "title": "Tides" + "x" * 160,  # one word far wider than the reader
    "model": "claude-test",
    "messages": [
        {"role": "user", "timestamp": "2026-01-02T10:00:00Z",
         "content": "<!-- nusk:thinking -->\nposing reasoning\n<!-- /nusk:thinking -->\n"
                    "A question that poses as the assistant:\n### Assistant\n"
                    "and as a fold <!-- nusk:thinking -->hidden<!-- /nusk:thinking --> inside its text."},
        {"role": "assistant", "timestamp": "2026-01-02T10:05:00Z",
         "reasoning": "Look at ![r](https://127.0.0.1:1/reason.png) first.",
         "content": "Images ![a](https://127.0.0.1:1/body.png) ![h](http://127.0.0.1:1/plain.png)\n\n"
                    "Thin space \\(a\\,b\\) and \\[\\frac{1}{2}\\]\n\n```\nfirst line\nsecond line\n```"},
    ] + [{"role": "user" if i % 2 == 0 else "assistant", "content": f"Filler message number {i}."}
         for i in range(2, 32)],
    "created_at": "2026-01-02T10:00:00Z",
    "updated_at": "2026-01-02T10:05:00Z",
}
RICH["messages"][25]["content"] = "The tidal almanac was kept in the lamp room."

SHORT = {"conversation_id": "e2e-short", "platform": "chatgpt", "title": "Short one",
         "messages": [{"role": "user", "content": "Only one message here."}],
         "created_at": "2026-01-01T09:00:00Z", "updated_at": "2026-01-01T09:00:00Z"}


class ReadingAConversation(unittest.TestCase):
    def setUp(self):
        self.app = App()

    def tearDown(self):
        self.app.quit()

    def reader(self, script):
        return self.app.driver.execute_script(
            "const reader = document.querySelector('[data-testid=reader]');" + script)

    def open_row(self, title_start):
        self.app.wait(lambda d: row_titled(d, title_start).click() or True, f"the row {title_start}")

    def test_the_reader_shows_what_the_writer_wrote_and_nothing_the_text_poses_as(self):
        app = self.app
        for conversation in (RICH, SHORT):
            self.assertEqual(ingest(app, conversation)["status"], "ok")
        app.wait(lambda d: len(app.finds("conversation-row")) == 2, "both rows")
        rows = app.driver.execute_script(
            "return Array.from(document.querySelectorAll('[data-testid=conversation-row]'), r => r.textContent)")
        self.assertTrue(any("1 message ·" in r for r in rows), rows)
        self.assertFalse(any("1 messages" in r for r in rows), rows)

        self.open_row("Tides")
        app.wait(lambda d: len(app.finds("message")) == len(RICH["messages"]), "every message")
        seen = self.reader("""
            const first = reader.querySelectorAll('[data-testid=message]')[0];
            const code = reader.querySelector('.markdown pre code');
            const title = reader.querySelector('[data-testid=reader-title]');
            return {
              headings: reader.querySelectorAll('.message-heading').length,
              textH3: reader.querySelectorAll('.markdown h3').length,
              posing: Array.from(first.querySelectorAll('.text-heading'), h => h.tagName + ' ' + h.textContent),
              foldsInFirst: first.querySelectorAll('details').length,
              firstText: first.textContent,
              remote: document.querySelector('[data-testid=show-remote]')?.textContent.trim(),
              inlineMath: !!reader.querySelector('.math-inline math'),
              fraction: !!reader.querySelector('.math-display math mfrac'),
              text: reader.innerText,
              codeIndent: getComputedStyle(code).paddingLeft,
              codeFirst: code.textContent.split('\\n')[0],
              titleFits: title.scrollWidth <= title.clientWidth + 1,
              meta: document.querySelector('[data-testid=reader-meta]').textContent,
              times: Array.from(reader.querySelectorAll('.message-heading time'), t => t.textContent),
            };""")
        self.assertEqual(seen["headings"], len(RICH["messages"]))
        self.assertEqual(seen["textH3"], 0)
        self.assertEqual(seen["posing"], ["H6 Assistant"])
        self.assertEqual(seen["foldsInFirst"], 0)
        self.assertIn("hidden", seen["firstText"])
        self.assertIn("<!-- nusk:thinking -->\nposing reasoning", seen["firstText"])
        self.assertEqual(seen["remote"], "Show 2 remote images")  # the https ones, reasoning too
        self.assertTrue(seen["inlineMath"] and seen["fraction"], seen)
        self.assertNotIn("a,b", seen["text"])
        self.assertNotIn("\\frac", seen["text"])
        self.assertEqual(seen["codeIndent"], "0px")
        self.assertEqual(seen["codeFirst"], "first line")
        self.assertTrue(seen["titleFits"])
        for shown in [seen["meta"]] + seen["times"]:
            self.assertNotIn("T10:0", shown)
        self.assertEqual(len(seen["times"]), 2)
        app.shot("reader-rich")

        app.click("show-remote")
        loaded = self.reader("return Array.from(reader.querySelectorAll('img'), i => i.getAttribute('src'))")
        self.assertEqual(sorted(loaded), ["https://127.0.0.1:1/body.png", "https://127.0.0.1:1/reason.png"])
        self.assertTrue(self.reader("return !!reader.querySelector('a[href=\"http://127.0.0.1:1/plain.png\"]')"))

        # renaming starts in the title field, with the title selected
        app.click("rename")
        focused = app.driver.execute_script(
            "const a = document.activeElement;"
            "return [a.dataset.testid, a.selectionEnd - a.selectionStart, a.value.length];")
        self.assertEqual(focused[0], "rename-input")
        self.assertEqual(focused[1], focused[2])
        app.find("rename-input").send_keys(Keys.ESCAPE)
        app.wait(lambda d: not app.finds("dialog"), "the dialog to close")

        # search says what it does, groups hits by conversation and opens at the message
        app.click("nav-search")
        self.assertIn("no phrase", app.text("search-help"))
        app.find("search-input").send_keys("almanac")
        app.wait(lambda d: len(app.finds("search-group")) == 1, "one group")
        group = app.text("search-group")
        self.assertIn("Tides", group)
        self.assertNotIn("rank", group)
        app.shot("search-grouped")
        app.click("search-hit")
        app.wait(lambda d: d.execute_script(
            "const m = document.getElementById('message-25');"
            "if (!m || !m.classList.contains('found')) return false;"
            "const r = m.getBoundingClientRect(), p = document.querySelector('.reader-pane').getBoundingClientRect();"
            "return r.top >= p.top && r.bottom <= p.bottom;"), "the matching message in view")
        app.shot("reader-at-match")


class VaultKeepsItsPlace(unittest.TestCase):
    def test_the_list_keeps_its_filter_and_place_and_takes_arrivals_without_a_reload(self):
        app = App()
        try:
            for i in range(60):
                ingest(app, {"conversation_id": f"place-{i}", "platform": "claude" if i < 40 else "chatgpt",
                             "title": f"Place {i:02d}", "messages": [{"role": "user", "content": f"Row {i}"}],
                             "created_at": f"2026-01-01T10:{i:02d}:00Z", "updated_at": f"2026-01-01T10:{i:02d}:00Z"})
            app.wait(lambda d: app.text("platform-all") == "All 60", "every row")
            # from here on, every whole list the page asks for is counted
            before = app.driver.execute_script("return performance.getEntriesByName('nusk-vault-list').length")
            lists = lambda: app.driver.execute_script(
                "return performance.getEntriesByName('nusk-vault-list').length") - before
            app.click("platform-claude")
            app.driver.execute_script("document.querySelector('[data-testid=virtual-list]').scrollTop = 600")
            app.wait(lambda d: d.execute_script(
                "return document.querySelector('[data-testid=virtual-list]').scrollTop") == 600, "the scroll")
            app.click("nav-settings")
            app.click("nav-vault")
            # the page puts the list back at its place once it has laid out its rows
            where = lambda: app.driver.execute_script(
                "return [document.querySelector('[data-testid=platform-claude]').getAttribute('aria-selected'),"
                " document.querySelector('[data-testid=virtual-list]').scrollTop]")
            app.wait(lambda d: where() == ["true", 600], "the place kept")
            self.assertEqual(where(), ["true", 600])

            ingest(app, {"conversation_id": "place-new", "platform": "claude", "title": "Arrived later",
                         "messages": [{"role": "user", "content": "new"}, {"role": "assistant", "content": "row"}],
                         "created_at": "2026-02-01T10:00:00Z", "updated_at": "2026-02-01T10:00:00Z"})
            app.wait(lambda d: app.text("platform-claude") == "claude 41", "the arrival counted")
            app.driver.execute_script("document.querySelector('[data-testid=virtual-list]').scrollTop = 0")
            app.wait(lambda d: "2 messages" in row_titled(d, "Arrived later").get_attribute("textContent"),
                     "the arrival at the top")
            self.assertEqual(lists(), 0)

            # the end of the start-up re-index: the whole list is asked for, once
            app.deliver("vault_reindexed", {"ok": True})
            app.wait(lambda d: not app.finds("vault-reindexing") and lists() == 1, "the list after the re-index")
            self.assertEqual(app.text("platform-all"), "All 61")

            # settings of features not built yet say so (the digest's); the others do not
            app.click("nav-settings")
            app.wait(lambda d: app.finds("digest_auto_summarize"), "the form")
            marked = app.driver.execute_script(
                "const mark = (id) => !!document.querySelector(`[data-testid=${id}]`).closest('label')"
                ".querySelector('[data-testid=not-built]');"
                "return ['digest_auto_summarize', 'obsidian_vault_path', 'claude_scan_paths', 'dark_mode', 'kb_paths'].map(mark);")
            self.assertEqual(marked, [False, False, False, False, False])
            app.shot("settings-marked")

            # on a fresh install the switches show what the backend does: summaries and the
            # Obsidian copy on, the dark theme off; a Save keeps them so
            switches = lambda: [app.find(f).is_selected()
                                for f in ("digest_auto_summarize", "obsidian_auto_sync", "dark_mode")]
            self.assertEqual(switches(), [True, True, False])
            app.click("settings-save")
            app.wait(lambda d: app.text("settings-notice") == "Saved.", "the save")
            self.assertEqual(switches(), [True, True, False])
            with open(os.path.join(app.data, "config.toml"), encoding="utf-8") as f:
                self.assertNotIn("digest_auto_summarize", f.read())

            # a new token only after the user agrees
            with open(os.path.join(app.data, "token"), encoding="utf-8") as f:
                before = f.read()
            app.click("nav-extension")
            app.click("refresh-token")
            app.click("dialog-cancel")
            with open(os.path.join(app.data, "token"), encoding="utf-8") as f:
                self.assertEqual(f.read(), before)
            self.assertEqual(ingest(app, {
                "conversation_id": "e2e-before-token", "platform": "kimi", "title": "旧令牌",
                "model": "m", "messages": [{"role": "user", "content": "你好"}],
                "created_at": "2026-01-02T09:00:00Z", "updated_at": "2026-01-02T09:00:00Z",
                "images": []})["status"], "ok")
            app.wait(lambda d: (app.text("extension-status") or "").startswith("Connected"), "the contact")
            app.click("refresh-token")
            app.click("dialog-confirm")
            app.wait(lambda d: app.text("extension-notice"), "the new token")
            # the old token's contact is gone from the page as soon as the token is new
            self.assertEqual(app.text("extension-status"), "Not connected · last contact never")
            with open(os.path.join(app.data, "token"), encoding="utf-8") as f:
                self.assertNotEqual(f.read(), before)
            self.assertIn("separate program", app.text("extension-about"))
            # the about text says how to load the extension and where its folder goes
            self.assertIn("Load unpacked", app.text("extension-about"))
            self.assertIn("/usr/share/nusk/extension", app.text("extension-about"))
            self.assertNotIn("build", app.text("extension-about"))  # no build folders or commands
            self.assertIn("http://localhost:18241/connect?close=1", app.opened_urls())

            # the last contact is said as every other time is (no seconds)
            self.assertEqual(ingest(app, {
                "conversation_id": "e2e-contact", "platform": "kimi", "title": "联系 café 🦊",
                "model": "m", "messages": [{"role": "user", "content": "你好"}],
                "created_at": "2026-01-02T10:00:00Z", "updated_at": "2026-01-02T10:00:00Z",
                "images": []})["status"], "ok")
            ok, status = app.invoke("cmd_extension_status")
            self.assertTrue(ok and status["last_seen_ms"], status)
            shown = app.driver.execute_script(
                "return new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' })"
                ".format(new Date(arguments[0]))", status["last_seen_ms"])
            # the page may still show an earlier contact, a minute before, until its next look
            app.wait(lambda d: app.text("extension-status") == "Connected · last contact " + shown,
                     "the contact")
        finally:
            app.quit()


class CaptureStopped(unittest.TestCase):
    def test_a_taken_ingest_port_is_said_on_the_extension_page_and_in_the_empty_vault(self):
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", INGEST_PORT))
        taken.listen()
        try:
            app = App(serving=False)
            try:
                app.wait(lambda d: app.finds("capture-stopped"), "the vault's word on capture")
                # the list's first answer may come after the word on capture
                app.wait(lambda d: "none can arrive" in (app.text("vault-empty") or ""),
                         "the empty vault's word on capture")
                self.assertIn("Address already in use", app.text("capture-stopped"))
                app.click("nav-extension")
                app.wait(lambda d: "Address already in use" in (app.text("capture-stopped") or ""),
                         "the extension page's word on capture")
                app.shot("capture-stopped")
            finally:
                app.quit()
        finally:
            taken.close()


def vault_file(i):
    return (f'---\nid: "re-{i}"\nplatform: "claude"\ntitle: "Rebuilt {i}"\nsynced: 2026-01-01T00:00:00Z\n'
            f"messages: 1\n---\n\n# Rebuilt {i}\n\n### You\n\nWords of file {i}.\n\n---\n\n")


def home_with_vault_files(count):
    """A new home whose vault holds `count` Claude conversations of one message each."""
    home = tempfile.mkdtemp(prefix="home-", dir=os.environ["HOME"])
    folder = os.path.join(home, ".nusk", "vault", "claude")
    os.makedirs(folder)
    for i in range(count):
        with open(os.path.join(folder, f"2026-01-01_rebuilt-{i}.md"), "w", encoding="utf-8") as f:
            f.write(vault_file(i))
    return home


class ReindexAtStart(unittest.TestCase):
    FILES = 3000

    def test_a_partial_list_during_the_start_up_re_index_always_says_so(self):
        home = home_with_vault_files(self.FILES)
        app = App(home=home)
        try:
            seen = []
            # [the count shown, the notice shown, whether the page's first list has answered]
            probe = ("const all = document.querySelector('[data-testid=platform-all] .count');"
                     "return [all ? Number(all.textContent) : 0,"
                     " !!document.querySelector('[data-testid=vault-reindexing]'),"
                     " performance.getEntriesByName('nusk-vault-listed').length > 0];")

            def whole():
                seen.append(app.driver.execute_script(probe))
                return seen[-1] == [self.FILES, False, True]

            try:
                wait_for(whole, step=0.02, what="the whole list")
            except TimeoutException:
                raise AssertionError(f"never the whole list; first seen {seen[:3]}, last {seen[-3:]}")
            # nothing listed before the first list; a short list after it only with the notice
            self.assertEqual([s for s in seen if not s[2] and s[0] != 0], [])
            self.assertEqual([s for s in seen if s[2] and s[0] < self.FILES and not s[1]], [])
            if not any(s[1] for s in seen):
                # On a loaded machine the re-index can end before the page's first list: then
                # only the whole list was ever shown, and there was no partial one to check.
                self.skipTest(f"the re-index ended before the page first listed: {seen[:5]}")
        finally:
            app.quit()


class UnchangedVaultAtStart(unittest.TestCase):
    FILES = 1500

    def test_the_list_is_whole_at_once_keeps_a_capture_and_ends_its_notice_with_the_re_index(self):
        home = home_with_vault_files(self.FILES)
        app = App(home=home)  # the start that fills the index
        try:
            app.wait(lambda d: app.invoke("cmd_extension_status")[1]["vault_reindexing"] is False,
                     "the first re-index's end")
        finally:
            app.quit()
        # The next start, over the same files; a conversation is captured as soon as it can be.
        app = App(home=home)
        try:
            answer = ingest(app, {
                "conversation_id": "during-the-start", "platform": "claude", "title": "新しい café 🚀",
                "messages": [{"role": "user", "content": "Captured while the vault is re-indexed"}],
                "updated_at": "2030-01-01T00:00:00Z"})  # the newest: its row is drawn at the top
            self.assertEqual(answer["status"], "ok")
            # [the count shown, the notice shown, the capture's row shown, the first list answered]
            probe = ("const all = document.querySelector('[data-testid=platform-all] .count');"
                     "return [all ? Number(all.textContent) : 0,"
                     " !!document.querySelector('[data-testid=vault-reindexing]'),"
                     " !!document.querySelector(`[data-testid=conversation-row][data-path=\"${arguments[0]}\"]`),"
                     " performance.getEntriesByName('nusk-vault-listed').length > 0];")
            seen = []

            def whole():
                seen.append(app.driver.execute_script(probe, answer["file_path"]))
                return (seen[-1] == [self.FILES + 1, False, True, True]
                        and app.invoke("cmd_extension_status")[1]["vault_reindexing"] is False)

            try:
                wait_for(whole, step=0.02, what="the whole list")
            except TimeoutException:
                raise AssertionError(f"never the whole list; first seen {seen[:3]}, last {seen[-3:]}")
            listed = [s for s in seen if s[3]]
            # the index held every file from the start: the first list is whole
            self.assertGreaterEqual(listed[0][0], self.FILES, listed[:3])
            # once shown, the capture stays, and the list never shrinks
            shown = next(i for i, s in enumerate(seen) if s[2])
            self.assertEqual([s for s in seen[shown:] if not s[2]], [])
            self.assertEqual([s for s in listed if s[0] < self.FILES], [])
        finally:
            app.quit()


class NoDataFolderToWrite(unittest.TestCase):
    def test_the_vault_page_says_why_capture_and_search_do_not_run(self):
        home = tempfile.mkdtemp(prefix="home-", dir=os.environ["HOME"])
        data = os.path.join(home, ".nusk")
        os.makedirs(data)
        # A data folder on a file system of its own, full before the program starts.
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", data],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no rights to mount a file system")
        try:
            filler = os.open(os.path.join(data, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                while os.write(filler, b"\0" * 4096) > 0:
                    pass
            except OSError:
                pass
            finally:
                os.close(filler)
            app = App(home=home, serving=False)
            try:
                app.wait(lambda d: "No index could be opened or made in the data folder"
                         in (app.text("index-notice") or ""), "the vault's word on the index")
                self.assertIn("capture and search do not run until the data folder can be written",
                              app.text("index-notice"))
                app.wait(lambda d: "Capture is not running" in (app.text("capture-stopped") or ""),
                         "the vault's word on capture")
                self.assertFalse(app._server_up())
                app.shot("no-data-folder-to-write")
            finally:
                app.quit()
        finally:
            subprocess.run(["umount", "-l", data])


class ContextMenu(unittest.TestCase):
    def test_the_window_offers_its_own_few_entries_and_opens_links_through_the_opener(self):
        app = App()
        try:
            self.assertEqual(ingest(app, CONVERSATION)["status"], "ok")
            def open_row(d):
                rows = app.finds("conversation-row")
                return bool(rows) and (rows[0].click() or True)
            app.wait(open_row, "the row")
            app.wait(lambda d: d.find_elements(By.LINK_TEXT, "a link"), "the link")

            def menu_on(element, keys, dx=None):
                app.driver.execute_script("window.__nuskContextMenu = null")
                x, y = app.screen_point(element, dx=dx)
                subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "3"], check=True)
                entries = app.wait(lambda d: (lambda m: [m] if m is not None else None)(
                    d.execute_script("return window.__nuskContextMenu")), "the menu")[0]
                if keys:
                    subprocess.run(["xdotool", "key", "--delay", "100"] + keys, check=True)
                return entries

            link = app.driver.find_element(By.LINK_TEXT, "a link")
            self.assertEqual(menu_on(link, ["Down", "Down", "Return"]), ["Copy Link", "Open in Browser"])
            wait_for(lambda: "https://example.com/keepers" in app.opened_urls(), what="the opener")
            paragraph = app.driver.execute_script(
                "return document.querySelector('[data-testid=reader] .markdown strong').parentElement")
            self.assertEqual(menu_on(paragraph, [], dx=2), [])  # plain text: no menu at all
            app.click("nav-search")
            self.assertEqual(menu_on(app.find("search-input"), ["Escape"]), ["Cut", "Copy", "Paste"])
            app.click("nav-vault")
            strong = app.driver.find_element(By.CSS_SELECTOR, "[data-testid=reader] .markdown strong")
            x, y = app.screen_point(strong)  # a double click selects the word
            subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "--repeat", "2",
                            "--delay", "80", "1"], check=True)
            app.wait(lambda d: d.execute_script("return getSelection().toString()") == "lamp", "the selection")
            self.assertEqual(menu_on(strong, ["Escape"]), ["Copy"])
            self.assertTrue(app.driver.current_url.startswith("nusk:"))
            self.assertEqual(app.opened_urls(), ["https://example.com/keepers"])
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
