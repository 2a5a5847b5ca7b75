"""Conversations for the window benchmarks, posted through the ingest server as the extension
posts them."""
import concurrent.futures
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "frontend", "e2e"))
from harness import ingest  # noqa: E402

PLATFORMS = ["chatgpt", "claude", "gemini", "grok", "kimi"]


def conversation(i, prefix, title, question, answer):
    """Conversation `i` of the benchmark `prefix`: a question and its answer, dated in January."""
    day = 1 + i % 28
    return {
        "conversation_id": f"{prefix}-{i:05d}",
        "platform": PLATFORMS[i % len(PLATFORMS)],
        "title": title,
        "model": "bench-model",
        "messages": [{"role": "user", "content": question},
                     {"role": "assistant", "content": answer}],
        "created_at": f"2026-01-{day:02d}T10:00:00Z",
        "updated_at": f"2026-01-{day:02d}T10:{i % 60:02d}:00Z",
    }


def post_all(app, conversations):
    """Posts them four at a time; a refusal ends the benchmark."""
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for answer in pool.map(lambda c: ingest(app, c), conversations):
            if answer.get("status") != "ok":
                raise RuntimeError(f"ingest refused: {answer}")
