"""Time to first paint and to render a vault of 5,000 conversations, in the real window.

Fills a vault through the ingest server (as the extension does), then starts the program
several times; once the start-up re-index has rebuilt the whole list, the page is loaded again
and its own marks are read (milliseconds since the page's navigation began):
"nusk-mount-start" (the application starts mounting), "nusk-first-frame" (its first frame),
"nusk-vault-listed" (the conversation list answered) and "nusk-vault-rendered" (the frame that
drew the list painted), with the browser's paint entries where it reports them. Prints each
start and the median of each figure.
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "frontend", "e2e"))
from harness import App, start_suite, wait_for  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import vault_fill  # noqa: E402

# NUSK_BENCH_CHECK (CI's check that every benchmark runs): a small vault and one start.
CHECK = os.environ.get("NUSK_BENCH_CHECK", "") not in ("", "0")
CONVERSATIONS = int(os.environ.get("NUSK_BENCH_CONVERSATIONS", "100" if CHECK else "5000"))
STARTS = int(os.environ.get("NUSK_BENCH_STARTS", "1" if CHECK else "5"))

MARKS = """
const get = (n) => performance.getEntriesByName(n)[0];
const rendered = get('nusk-vault-rendered');
if (!rendered) return null;
const paint = Object.fromEntries(performance.getEntriesByType('paint').map(p => [p.name, p.startTime]));
return {mount: get('nusk-mount-start').startTime, frame: get('nusk-first-frame').startTime,
        listed: get('nusk-vault-listed').startTime, rendered: rendered.startTime,
        count: rendered.detail, fcp: paint['first-contentful-paint'] ?? null,
        rows: document.querySelectorAll('[data-testid=conversation-row]').length};
"""


def conversation(i):
    return vault_fill.conversation(
        i, "bench", f"Benchmark conversation {i}",
        f"Question number {i} about lighthouses and tides.",
        f"Answer {i}: keepers tended the **lamp** nightly.")


def fill():
    app = App()
    home = app.home
    try:
        began = time.monotonic()
        vault_fill.post_all(app, (conversation(i) for i in range(CONVERSATIONS)))
        took = time.monotonic() - began
        print(f"filled the vault with {CONVERSATIONS} conversations in {took:.1f} s "
              f"({CONVERSATIONS / took:.0f} a second)", flush=True)
    finally:
        app.quit()
    return home


def listed(app):
    return app.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__NUSK__.invoke('cmd_list_conversations', {}).then(r => done(r.length), () => done(-1));")


def one_start(home):
    began = time.monotonic()
    app = App(home=home)
    try:
        page = time.monotonic() - began
        # the start-up re-index empties the index and rebuilds it from the vault files while the
        # page loads, so a whole list counts only once the re-index has been seen to run (a short
        # list, or its "vault_reindexed" event) or has stayed whole for a while (it ended before
        # the page could listen); then the page is loaded afresh and measured
        app.driver.execute_script(
            "window.__reindexed = false;"
            "window.__NUSK__.listen('vault_reindexed', () => { window.__reindexed = true; });")
        short = False

        def whole():
            nonlocal short
            count = listed(app)
            short = short or count != CONVERSATIONS
            return count == CONVERSATIONS and (
                short or app.driver.execute_script("return window.__reindexed") or
                time.monotonic() - began > page + 20)

        wait_for(whole, timeout=300, step=0.25, what="the start-up re-index")
        reindexed = time.monotonic() - began
        app.driver.refresh()
        marks = app.wait(lambda d: d.execute_script(MARKS), "the vault to render", timeout=120)
        if marks["count"] != CONVERSATIONS:
            raise RuntimeError(f"the page listed {marks['count']} conversations, not {CONVERSATIONS}")
        marks["page"] = page * 1000
        marks["reindexed"] = reindexed * 1000
        return marks
    finally:
        app.quit()


def main():
    start_suite()
    home = fill()
    columns = [("page", "start to page"), ("reindexed", "start to whole list"), ("mount", "mount start"), ("frame", "first frame"),
               ("fcp", "first contentful paint"), ("listed", "list answered"),
               ("rendered", f"{CONVERSATIONS} rendered")]
    print("each start, in ms (page and whole list: from starting the program to its page and to "
          "the end of its start-up re-index; the rest from the navigation start of the page then "
          "loaded again):")
    print("  " + " | ".join(title for _, title in columns) + " | rows in the page")
    runs = []
    for _ in range(STARTS):
        marks = one_start(home)
        runs.append(marks)
        cells = ["-" if marks[key] is None else f"{marks[key]:.0f}" for key, _ in columns]
        print("  " + " | ".join(cells) + f" | {marks['rows']}", flush=True)
    print("median:")
    for key, title in columns:
        values = [run[key] for run in runs if run[key] is not None]
        if values:
            print(f"  {title}: {statistics.median(values):.0f} ms")
    print(f"  first paint to {CONVERSATIONS} rendered: "
          f"{statistics.median(run['rendered'] - run['frame'] for run in runs):.0f} ms")


if __name__ == "__main__":
    main()
