"""Opening and reading one long conversation in the real window, at 1, 10 and 45 MiB (messages of
12 KiB, as a long history captured by the extension holds them; 45 MiB is 3,840 of them, near
the ingest bound of 50 MiB).

For each size the conversation is posted through the ingest server, its row is clicked on the
Vault page, and the page measures itself: from the click to its first message drawn (the first
screen), then, scrolling the reader a long step each frame from top to bottom until the whole
conversation is read, the longest gap between two frames it drew and the longest stretch in
which its thread ran no timer. Prints each size beside the targets: the first screen within
1000 ms, no frame gap over 200 ms. Figures taken while other work loads the machine vary.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "frontend", "e2e"))
from harness import App, ingest, start_suite  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import page_watch  # noqa: E402

CHECK = os.environ.get("NUSK_BENCH_CHECK", "") not in ("", "0")
SIZES_MIB = [int(s) for s in os.environ.get("NUSK_BENCH_SIZES", "1" if CHECK else "1,10,45").split(",")]
MESSAGE_BYTES = 12 << 10
FIRST_SCREEN_TARGET = 1000
GAP_TARGET = 200
STEP = 20000  # pixels scrolled each frame

# Ready once a message of the reader is drawn (not only holding its place).
OPENED = page_watch.watch_script(
    "!!document.querySelector('[data-testid=message]:not([data-pending])')", 10, "__opened")

# Scrolls the reader's pane a step each frame until it is at the bottom with nothing left to read.
SCROLL = page_watch.watch_script(
    "(() => { const pane = document.querySelector('.reader-pane');"
    " return pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 1"
    " && !document.querySelector('[data-testid=reader-more]'); })()",
    0, "__scrolled", f"document.querySelector('.reader-pane').scrollTop += {STEP};")


def message(i):
    """Message `i`: about MESSAGE_BYTES of text, paragraphs of prose with a line of Chinese."""
    lead = f"Part {i}: 关于长对话的第{i}段。Crème brûlée and the kiln schedule. "
    prose = ("The keeper trimmed the wicks at dusk and logged the weather, the tide and the ships "
             "that passed the point before the night watch. ")
    text = lead
    while len(text.encode()) < MESSAGE_BYTES - len(prose):
        text += prose + ("\n\n" if len(text) % 5 == 0 else "")
    return {"role": "user" if i % 2 == 0 else "assistant", "content": text}


def read(size_mib):
    app = App()
    try:
        count = max(1, (size_mib << 20) // MESSAGE_BYTES)
        answer = ingest(app, {
            "conversation_id": f"long-{size_mib}", "platform": "claude",
            "title": f"A long history of {size_mib} MiB", "model": "bench-model",
            "messages": [message(i) for i in range(count)],
            "created_at": "2026-01-02T10:00:00Z", "updated_at": "2026-01-02T10:00:00Z"})
        if answer.get("status") != "ok":
            raise RuntimeError(f"ingest refused: {answer}")
        app.click("nav-vault")
        app.wait(lambda d: app.finds("conversation-row"), "the row")
        app.driver.execute_script(OPENED)
        app.click("conversation-row")
        app.wait(lambda d: d.execute_script("return window.__opened.done"), "the first screen",
                 timeout=600)
        opened = app.driver.execute_script("return window.__opened")
        app.driver.execute_script(SCROLL)
        app.wait(lambda d: d.execute_script("return window.__scrolled.done"), "the last message",
                 timeout=1200)
        scrolled = app.driver.execute_script("return window.__scrolled")
        shown = len(app.finds("message"))
        if shown != count:
            raise RuntimeError(f"{shown} of {count} messages shown")
        return count, opened, scrolled
    finally:
        app.quit()


def main():
    start_suite()
    print("a long conversation opened and read to its end (loaded machine):")
    for size in SIZES_MIB:
        count, opened, scrolled = read(size)
        first = opened["ready"]
        print(f"  {size:>3} MiB, {count} messages: first screen {first:.0f} ms (target_at_most "
              f"{FIRST_SCREEN_TARGET}: {'met' if first <= FIRST_SCREEN_TARGET else 'not met'}), "
              f"longest task {opened['longest']:.0f} ms; read to the end in "
              f"{scrolled['ready'] / 1000:.1f} s, longest frame gap {scrolled['gap']:.0f} ms "
              f"(target_at_most {GAP_TARGET}: {'met' if scrolled['gap'] <= GAP_TARGET else 'not met'}), "
              f"longest task {scrolled['longest']:.0f} ms", flush=True)


if __name__ == "__main__":
    main()
