"""Opening the Graph, Settings and Projects pages in the real window, at 500, 3,000 and 10,000
conversations.

For each size a vault is filled through the ingest server (as the extension does) with
conversations of ordinary text, the knowledge graph is indexed from it (keywords only, no model),
and the program is started afresh. Then each page is opened from the Vault page, three times
(the first opening and two later ones), and the page measures itself: from the click to the
first graph node drawn (Graph), to the vault's sizes shown (Settings) and to the project list
shown (Projects), and the longest stretch in which the page's thread ran no timer (its longest
task, sampled by a chain of zero-delay timers) from the click until two seconds after the
content showed. On the Graph page "Show more" is then pressed twice and "First view" once, each
timed from the click to its nodes drawn, with the longest gap between two frames the page drew
until a second after. Prints each opening and the medians beside the targets: Graph's first
view within 2000 ms, no task over 200 ms, Settings and Projects within 300 ms, no frame gap over
200 ms at a "Show more" or "First view". Figures taken on a machine loaded by other work.
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "frontend", "e2e"))
from harness import App, start_suite, wait_for  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import page_watch  # noqa: E402
import vault_fill  # noqa: E402

CHECK = os.environ.get("NUSK_BENCH_CHECK", "") not in ("", "0")
SIZES = [int(s) for s in os.environ.get(
    "NUSK_BENCH_SIZES", "40" if CHECK else "500,3000,10000").split(",")]
OPENINGS = 1 if CHECK else 3
TARGETS = {"graph": 2000, "settings": 300, "projects": 300}
LONGEST_TASK_TARGET = 200
WORDS = ("rsync backup kernel garden lighthouse harbour tide compile python recipe travel "
         "invoice server cache query index market weather lisbon porto engine socket thread "
         "keeper lamp fresnel lens granite ferry timetable sourdough espresso violin chess "
         "telescope glacier orchard pottery glaze kiln saddle compass lantern quarry").split()

# What each page shows once its content is there.
READY = {
    "graph": "[data-testid=kg-node]",
    "settings": "[data-testid=vault-sizes]",
    "projects": "[data-testid=projects-empty], [data-testid=project]",
}

# Starts the timer chain and the watch for `selector`; the click follows at once.
ARM = """
const selector = arguments[0];
const m = window.__bench = {clicked: performance.now(), ready: null, longest: 0, done: false};
let last = performance.now();
const tick = () => {
  const now = performance.now();
  m.longest = Math.max(m.longest, now - last);
  last = now;
  if (m.ready === null && document.querySelector(selector)) m.ready = now - m.clicked;
  if (m.ready !== null && now - m.clicked > m.ready + 2000) { m.done = true; return; }
  setTimeout(tick, 0);
};
setTimeout(tick, 0);
"""


# Watched from a click on the Graph page until a second after the view it asks for is drawn: the
# line that says what is shown changed from the one before the click, and as many nodes drawn as
# it names.
GRAPH_STEP = page_watch.watch_script("""(() => {
  const line = document.querySelector('[data-testid=kg-shown]')?.textContent;
  if (line === window.__shownBefore) return false;
  const named = /the (\\d+) most connected/.exec(line ?? '');
  const drawn = document.querySelectorAll('[data-testid=kg-node]').length;
  return named ? drawn === Number(named[1]) : drawn > 0;
})()""", 1000, "__step")


def graph_steps(app):
    """On the Graph page: "Show more" twice, then "First view"; each step's figures."""
    steps = []
    for testid in ("kg-more", "kg-more", "kg-first-view"):
        if not app.finds(testid):
            break
        app.driver.execute_script("window.__shownBefore = document.querySelector("
                                  "'[data-testid=kg-shown]')?.textContent")
        app.driver.execute_script(GRAPH_STEP)
        app.click(testid)
        app.wait(lambda d: d.execute_script("return window.__step.done"), f"the view after {testid}",
                 timeout=600)
        steps.append((testid, app.driver.execute_script("return window.__step")))
    return steps


def conversation(i):
    pick = lambda k: WORDS[(i * 7 + k * 13) % len(WORDS)]  # noqa: E731
    says = " ".join(pick(k) for k in range(12))
    return vault_fill.conversation(i, "pages", f"{pick(0).title()} and {pick(1)} {i}",
                                   f"Question {i}: {says}?", f"About {pick(2)} and {pick(3)}: {says}.")


def fill(size):
    app = App()
    try:
        vault_fill.post_all(app, (conversation(i) for i in range(size)))
        ok, text = app.invoke("cmd_kg_index_vault", {"forceReindex": False, "provider": None,
                                                      "model": None})
        if not ok:
            raise RuntimeError(f"graph indexing failed: {text}")
        print(f"{size} conversations: {text.splitlines()[0] if text else ''}", flush=True)
        return app.home
    finally:
        app.quit()


def open_page(app, page):
    app.click("nav-vault")
    app.driver.execute_script(ARM, READY[page])
    app.click(f"nav-{page}")
    app.wait(lambda d: d.execute_script("return window.__bench.done"), f"the {page} page",
             timeout=600)
    return app.driver.execute_script("return window.__bench")


def main():
    start_suite()
    results = []
    for size in SIZES:
        home = fill(size)
        app = App(home=home)
        try:
            # the start-up re-index ends first: the figures are those of a settled start
            wait_for(lambda: app.invoke("cmd_list_conversations", {})[1].__len__() == size,
                     timeout=600, step=0.5, what="the start-up re-index")
            for page in ("graph", "settings", "projects"):
                for n in range(OPENINGS):
                    m = open_page(app, page)
                    results.append((size, page, n, m["ready"], m["longest"]))
                    print(f"  {size:>6} {page:<9} opening {n + 1}: content {m['ready']:.0f} ms, "
                          f"longest task {m['longest']:.0f} ms", flush=True)
                if page == "graph":
                    for testid, m in graph_steps(app):
                        print(f"  {size:>6} {testid:<13} drawn {m['ready']:.0f} ms, longest frame gap "
                              f"{m['gap']:.0f} ms (target_at_most {LONGEST_TASK_TARGET}: "
                              f"{'met' if m['gap'] <= LONGEST_TASK_TARGET else 'not met'}), longest task "
                              f"{m['longest']:.0f} ms", flush=True)
        finally:
            app.quit()
    print("medians (ms), beside their targets:")
    for size in SIZES:
        for page, target in TARGETS.items():
            rows = [r for r in results if r[0] == size and r[1] == page]
            first = rows[0]
            ready = statistics.median(r[3] for r in rows)
            longest = max(r[4] for r in rows)
            print(f"  {size:>6} {page:<9} first {first[3]:.0f}, median {ready:.0f} "
                  f"(target_at_most {target}: {'met' if first[3] <= target else 'not met'}); "
                  f"longest task {longest:.0f} (target_at_most {LONGEST_TASK_TARGET}: "
                  f"{'met' if longest <= LONGEST_TASK_TARGET else 'not met'})")


if __name__ == "__main__":
    main()
