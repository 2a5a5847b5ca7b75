"""End-to-end tests of the digest and projects pages in the real window (run under Xvfb by CTest).

Conversations idle for days arrive through the ingest server; the program's own idle summarizer
judges them with the fake provider (a pass a minute after the one before, and one as soon as the
settings are saved), so the cards, their summaries and project hints are the backend's own.
Each step saves a screenshot.
"""
import json
import os
import sqlite3
import sys
import unittest
from datetime import datetime, timedelta, timezone

from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.dirname(__file__))
from harness import App, FakeProvider, ingest, start_suite, wait_for  # noqa: E402

# The first summarizer pass, four conversations six seconds apart, on a loaded machine.
JUDGED_WAIT = float(os.environ.get("NUSK_E2E_JUDGED_WAIT", "300"))

# title -> (project hint, unresolved)
JUDGMENTS = {
    "Lamp rooms": ("Lighthouse Restoration", True),
    "Lantern glass": ("Lighthouse Restoration", True),
    "Tide tables": ("Tide Tables", True),
    "Fresnel lenses": ("Lighthouse Restoration", False),
}
DIGEST_TEXT = "## This week\n\nThe **lamp rooms** still wait for their lantern glass."


def conversation(cid, title, updated):
    return {"conversation_id": cid, "platform": "claude", "title": title, "model": "m",
            "messages": [{"role": "user", "content": f"Help me with {title.lower()}."},
                         {"role": "assistant", "content": "Here is a first plan."}],
            "created_at": updated, "updated_at": updated, "images": []}


class Provider:
    """What the fake provider answers: the summarizer's judgments by the conversation's title,
    the written digest, and the curator's two turns (a recommendation, then its summary)."""

    def __init__(self):
        self.recommend_path = None
        self.digest_requests = 0
        self.curator_turns = 0

    def __call__(self, body):
        text = json.dumps(body)
        if "tools" in body:
            self.curator_turns += 1
            if not any(m.get("role") == "tool" for m in body["messages"]):
                arguments = {"file_path": self.recommend_path, "title": "Fresnel lenses",
                             "reason": "Grinding the lighthouse's lenses."}
                return {"choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
                    "role": "assistant", "content": None, "tool_calls": [{
                        "id": "call-1", "type": "function", "function": {
                            "name": "recommend_conversation", "arguments": json.dumps(arguments)}}]}}]}
            return {"choices": [{"index": 0, "finish_reason": "stop", "message": {
                "role": "assistant", "content": "One more conversation belongs to the lighthouse."}}]}
        if "You are analyzing an archived AI conversation" in text:
            for title, (hint, unresolved) in JUDGMENTS.items():
                if "Conversation title: " + title in text:
                    return json.dumps({"summary": f"Planning {title.lower()}.", "project_hint": hint,
                                       "phase": "design", "key_topics": [title.split()[0].lower()],
                                       "key_decisions": [], "is_unresolved": unresolved,
                                       "attention_reason": "Open question" if unresolved else ""})
        if "conversation vault to produce" in text:
            self.digest_requests += 1
            return DIGEST_TEXT
        return "unexpected request"


class DigestAndProjects(unittest.TestCase):
    def test_cards_digest_suggestion_halt_and_curator(self):
        answers = Provider()
        provider = FakeProvider(["unused"], reply=answers)
        app = App(env={"NUSK_TEST_PROVIDER_URL": provider.url})
        try:
            ok, config = app.invoke("cmd_get_config")
            self.assertTrue(ok, config)
            config["openai_api_key"] = "sk-digest-e2e"
            config["model_assignments"]["chat"] = [{"provider": "openai", "model": "fake-model"}]
            config["model_assignments"]["agentic"] = []
            self.assertEqual(app.invoke("cmd_set_config", {"config": config}), [True, None])
            idle = (datetime.now(timezone.utc) - timedelta(days=2)).strftime("%Y-%m-%dT%H:%M:%SZ")
            ids = {}
            for i, title in enumerate(JUDGMENTS):
                ids[title] = f"d-{i}"
                self.assertEqual(ingest(app, conversation(ids[title], title, idle))["status"], "ok")
            ok, rows = app.invoke("cmd_list_conversations")
            self.assertTrue(ok, rows)
            answers.recommend_path = next(r["file_path"] for r in rows if r["title"] == "Fresnel lenses")

            app.click("nav-digest")
            app.wait(lambda d: app.finds("digest-empty"), "the empty digest")
            index = sqlite3.connect(os.path.join(app.data, "index.db"), timeout=30)

            # the summarizer's judgments show by themselves, without Refresh: the page hears that
            # the pass wrote them and refreshes, which promotes the unresolved ones; shown cards
            # are marked seen
            titles = lambda: [c.text for c in app.finds("card-title")]
            app.wait(lambda d: sorted(titles()) == ["Lamp rooms", "Lantern glass", "Tide tables"],
                     "the cards", timeout=JUDGED_WAIT)
            judged = index.execute(
                "SELECT COUNT(*) FROM digest_items WHERE status IN ('active', 'pending')").fetchone()[0]
            self.assertEqual(judged, 4)
            card = lambda title: next(c for c in app.finds("digest-card")
                                      if c.get_attribute("data-conversation-id") == ids[title])
            self.assertIn("Planning lamp rooms.", card("Lamp rooms").text)
            unseen = lambda: index.execute(
                "SELECT COUNT(*) FROM digest_items WHERE status = 'active' AND seen_at IS NULL").fetchone()[0]
            wait_for(lambda: unseen() == 0, what="the cards marked seen")
            app.shot("digest-cards")

            # the two cards that name one project become it
            app.wait(lambda d: app.text("suggestion-name") == "Lighthouse Restoration", "the suggestion")
            app.click("suggestion-create")
            app.wait(lambda d: [e.text for e in app.finds("card-project")]
                     == ["Lighthouse Restoration"] * 2, "the cards in their project")
            self.assertTrue(app.finds("suggestions-empty"))

            # the written digest, then the same one from the day's cache
            Select(app.find("digest-provider")).select_by_value("openai")
            app.click("digest-generate")
            app.wait(lambda d: "still wait for their lantern glass" in (app.text("digest-written") or ""),
                     "the written digest")
            self.assertTrue(app.text("digest-written-meta").startswith("Written ·"))
            app.shot("digest-written")
            app.click("digest-generate")
            app.wait(lambda d: (app.text("digest-written-meta") or "").startswith("Written earlier today"),
                     "the cached digest")
            self.assertEqual(answers.digest_requests, 1)

            # snooze hides one card; a bulk dismissal removes the other two
            card("Tide tables").find_element("css selector", "[data-testid=card-snooze]").click()
            app.wait(lambda d: sorted(titles()) == ["Lamp rooms", "Lantern glass"], "the snoozed card hidden")
            status = lambda cid: index.execute(
                "SELECT status, snoozed_until IS NOT NULL FROM digest_items WHERE conversation_id = ?",
                (cid,)).fetchone()
            self.assertEqual(status(ids["Tide tables"]), ("snoozed", 1))
            for title in ("Lamp rooms", "Lantern glass"):
                card(title).find_element("css selector", "[data-testid=card-select]").click()
            app.click("bulk-dismiss")
            app.wait(lambda d: app.finds("digest-empty"), "the dismissed cards removed")
            self.assertEqual(status(ids["Lamp rooms"]), ("dismissed", 0))
            app.shot("digest-acted-on")

            # a halted summarizer says so and resumes
            ok, config = app.invoke("cmd_get_config")
            config["idle_summarizer_halted"] = True
            config["idle_summarizer_halted_at"] = "2026-01-05T08:00:00+00:00"
            self.assertEqual(app.invoke("cmd_set_config", {"config": config}), [True, None])
            app.click("nav-vault")
            app.click("nav-digest")
            app.wait(lambda d: "halted itself" in (app.text("summarizer-status") or ""), "the halt shown")
            app.click("summarizer-resume")
            app.wait(lambda d: "is running" in (app.text("summarizer-status") or ""), "the summarizer resumed")
            ok, config = app.invoke("cmd_get_config")
            self.assertFalse(config.get("idle_summarizer_halted"))

            # the curator's run shows its stages; its find is linked in one click
            app.click("nav-projects")
            app.wait(lambda d: app.text("project-name") == "Lighthouse Restoration", "the project")
            self.assertEqual(app.text("project-count"), "2 conversations")
            app.click("project-curate")
            app.wait(lambda d: app.finds("recommendation-link"), "the recommendation")
            stages = lambda: app.driver.execute_script(
                "return Array.from(document.querySelectorAll('[data-testid=curator-stage]'), s => s.dataset.stage)")
            app.wait(lambda d: stages() == ["thinking", "tool_call", "thinking", "done"], "the curator's stages")
            self.assertIn("Using recommend_conversation", app.text("curator-stages"))
            self.assertEqual(app.text("curator-summary"), "One more conversation belongs to the lighthouse.")
            app.shot("projects-curator")
            app.click("recommendation-link")
            app.wait(lambda d: app.text("project-count") == "3 conversations", "the linked conversation")
            self.assertTrue(app.finds("recommendation-linked"))
            linked = [e.get_attribute("data-conversation-id") for e in app.finds("project-conversation")]
            self.assertEqual(sorted(linked), sorted(ids[t] for t in ("Lamp rooms", "Lantern glass", "Fresnel lenses")))
            self.assertEqual(answers.curator_turns, 2)
            app.shot("projects-linked")
            index.close()
        finally:
            app.quit()
            provider.close()


class DigestOpenedLater(unittest.TestCase):
    def test_judgments_written_while_the_page_was_closed_are_cards_when_it_opens(self):
        app = App()
        try:
            recent = (datetime.now(timezone.utc) - timedelta(days=2)).strftime("%Y-%m-%dT%H:%M:%SZ")
            self.assertEqual(ingest(app, conversation("later-1", "Phare de Cordouan 灯塔 🗼", recent))["status"], "ok")
            self.assertEqual(ingest(app, conversation("later-2", "Tea terraces 茶园", recent))["status"], "ok")
            # the start-up promotion has run (it stamps its time) before the judgment lands, as a
            # judgment of the idle summarizer does while the Digest page is closed
            config = os.path.join(app.data, "config.toml")
            stamped = lambda: os.path.exists(config) and "last_digest_auto_run" in open(config, encoding="utf-8").read()
            wait_for(stamped, timeout=120, what="the start-up promotion")
            index = sqlite3.connect(os.path.join(app.data, "index.db"), timeout=30)
            with index:
                index.execute(
                    "INSERT INTO digest_items (conversation_id, status, reason, summary, is_unresolved, attention_reason)"
                    " VALUES ('later-1', 'pending', 'unfinished', 'Le phare attend sa lentille.', 1, 'Open question')")
                # a summary that failed for want of a key, as the summarizer records it
                index.execute(
                    "INSERT INTO digest_items (conversation_id, status, reason, error_kind, next_retry_at)"
                    " VALUES ('later-2', 'error', 'unfinished', 'missing_key', datetime('now', '+1 day'))")
            app.click("nav-digest")
            app.wait(lambda d: [c.text for c in app.finds("card-title")] == ["Phare de Cordouan 灯塔 🗼"],
                     "the card judged while the page was closed")
            self.assertIn("Le phare attend sa lentille.", app.text("digest-card"))
            # the page says what waits on an error, and why
            waiting = lambda: " ".join((app.text("summarizer-waiting") or "").split())
            app.wait(lambda d: waiting(), "the conversations waiting on an error")
            self.assertEqual(waiting(), "1 conversation is not summarised yet because no API key for the model is"
                                        " saved: it is tried again once a key or model is saved in Settings.")
            status = index.execute("SELECT status FROM digest_items WHERE conversation_id = 'later-1'").fetchone()
            self.assertEqual(status, ("active",))
            app.shot("digest-opened-later")
            index.close()
        finally:
            app.quit()


if __name__ == "__main__":
    display = start_suite()
    unittest.main(verbosity=2)
