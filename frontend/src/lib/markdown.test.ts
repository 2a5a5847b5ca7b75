import { describe, expect, it } from "vitest";
import { assetUrl, renderMarkdown, sanitize } from "./markdown";

const render = (md: string, showRemoteImages = false) =>
  renderMarkdown(md, { platform: "claude", showRemoteImages });

function dom(html: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = html;
  return div;
}

describe("the sanitiser on hostile Markdown", () => {
  it("removes every way to run script", () => {
    const hostile = [
      "<script>window.pwned = 1</script>",
      "<img src=x onerror=\"window.pwned = 1\">",
      "[click](javascript:window.pwned=1)",
      "<a href=\"javascript:window.pwned=1\">x</a>",
      "<svg><script>window.pwned=1</script></svg>",
      "<iframe src=\"https://evil.example/\"></iframe>",
      "<div onclick=\"window.pwned=1\" style=\"position:fixed;inset:0\">cover</div>",
      "<form action=\"https://evil.example\"><input name=a><button>go</button></form>",
      "<math><mtext><table><mglyph><style><img src=x onerror=window.pwned=1>",
      "<a href=\"data:text/html,<script>alert(1)</script>\">d</a>",
      "<object data=\"x.swf\"></object><embed src=\"x\"><base href=\"https://evil.example/\">",
      "<style>body{display:none}</style><link rel=stylesheet href=https://evil.example/s.css>",
      "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.example\">",
    ].join("\n\n");
    // as Markdown, and as HTML straight into the sanitiser (should the renderer ever pass HTML)
    for (const html of [render(hostile).html, sanitize(hostile, { platform: "claude" }).html]) {
    const root = dom(html);
    expect(root.querySelector("script, iframe, svg, math, form, input, button, style, link, meta, object, embed, base")).toBeNull();
    for (const el of Array.from(root.querySelectorAll("*"))) {
      for (const attr of Array.from(el.attributes)) {
        expect(attr.name.startsWith("on")).toBe(false);
        expect(attr.name).not.toBe("style");
      }
    }
    for (const a of Array.from(root.querySelectorAll("a"))) {
      const href = a.getAttribute("href") ?? "";
      expect(href).not.toMatch(/^\s*(javascript|data):/i);
    }
    }
    expect((window as unknown as { pwned?: number }).pwned).toBeUndefined();
  });

  it("keeps ordinary Markdown: headings, code blocks, tables, emphasis", () => {
    const { html } = render("## Title\n\n```js\nconst a = '<b>';\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n*em* and `x<y`");
    const root = dom(html);
    expect(root.querySelector("h2")?.textContent).toBe("Title");
    expect(root.querySelector("pre code")?.textContent).toBe("const a = '<b>';\n");
    expect(root.querySelectorAll("td").length).toBe(2);
    expect(root.querySelector("em")?.textContent).toBe("em");
  });

  it("maps vault images to the asset route, by file name only", () => {
    const root = dom(render("![chart](assets/chart.png) ![up](../../../etc/passwd) ![q](img%20one.png?x=1)").html);
    const srcs = Array.from(root.querySelectorAll("img")).map((i) => i.getAttribute("src"));
    expect(srcs).toEqual([
      "http://127.0.0.1:18241/api/assets/claude/chart.png",
      "http://127.0.0.1:18241/api/assets/claude/passwd",
      "http://127.0.0.1:18241/api/assets/claude/img%20one.png",
    ]);
    expect(assetUrl("claude", "%E0%A4%A")).toBeNull();
  });

  it("shows remote images as links until asked, and never plain-http ones", () => {
    const md = "![cat](https://img.example/cat.png) ![dog](http://img.example/dog.png)";
    const hidden = render(md);
    const root = dom(hidden.html);
    expect(root.querySelector("img")).toBeNull();
    expect(hidden.remoteImages).toBe(1); // the https one: all that asking would load
    expect(Array.from(root.querySelectorAll("a")).map((a) => a.getAttribute("href"))).toEqual([
      "https://img.example/cat.png",
      "http://img.example/dog.png",
    ]);
    const shown = render(md, true);
    expect(Array.from(dom(shown.html).querySelectorAll("img")).map((i) => i.getAttribute("src"))).toEqual([
      "https://img.example/cat.png",
    ]);
    expect(shown.remoteImages).toBe(0);
  });

  it("marks links for the system browser and drops their targets", () => {
    const a = dom(sanitize("<a href=\"https://a.example/\" target=\"_top\">a</a>", { platform: "claude" }).html)
      .querySelector("a")!;
    expect(dom(render("[a](https://a.example/)").html).querySelector("a[data-external]")).not.toBeNull();
    expect(a.hasAttribute("target")).toBe(false);
    expect(a.hasAttribute("data-external")).toBe(true);
    expect(a.getAttribute("rel")).toBe("noopener noreferrer");
  });

  it("renders pathological nesting and delimiter runs without failing", () => {
    const cases = [">".repeat(3000) + " deep", "* ".repeat(10000) + "a", "[a](".repeat(3000),
      "*a ".repeat(3000), "[".repeat(5000) + "x" + "]".repeat(5000), "x".repeat(300 * 1024)];
    for (const text of cases) expect(() => render(text)).not.toThrow();
  });

  it("keeps raw HTML in the text as text", () => {
    const root = dom(render("<b>bold</b> & <i onclick=x>i</i>").html);
    expect(root.querySelector("b, i")).toBeNull();
    expect(root.textContent).toContain("<b>bold</b> & <i onclick=x>i</i>");
  });

  it("moves the text's headings below the message's own and marks them", () => {
    const html = renderMarkdown("# Top\n\n### Assistant\n\n###### Deep", { platform: "claude", headingOffset: 3 }).html;
    const root = dom(html);
    expect(Array.from(root.querySelectorAll("h1, h2, h3, h4, h5, h6"), (h) => [h.tagName, h.className, h.textContent]))
      .toEqual([["H4", "text-heading", "Top"], ["H6", "text-heading", "Assistant"], ["H6", "text-heading", "Deep"]]);
  });
});

describe("math as the vault writer marks it", () => {
  const math = (md: string) => dom(render(md).html);

  it("typesets inline and display math, keeping every backslash command", () => {
    const root = math("Space: $a\\,b$ and $$\\frac{1}{2}$$ done");
    const inline = root.querySelector(".math-inline math");
    expect(inline).not.toBeNull();
    expect(inline!.querySelector("mtext, mspace")).not.toBeNull(); // \, is a thin space, not a comma
    expect(inline!.textContent).not.toContain(",");
    expect(root.querySelector(".math-display math mfrac")).not.toBeNull();
    expect(root.textContent).toContain("Space:");
    expect(root.querySelector("annotation")).toBeNull();
  });

  it("leaves prices, code and lone dollars as text", () => {
    const cases = ["costs $5 and $10 today", "`$x$` in code", "a $ b $ c", "100$"];
    for (const md of cases) expect(math(md).querySelector("math, .math")).toBeNull();
    expect(math("`$x$` in code").querySelector("code")?.textContent).toBe("$x$");
  });

  it("shows math it cannot typeset as its source, and lets no command make a link or style", () => {
    const broken = math("$\\frac{1}{$ and $" + "{".repeat(3000) + "x$");
    expect(Array.from(broken.querySelectorAll("code.math-source"), (c) => c.textContent?.slice(0, 8)))
      .toEqual(["$\\frac{1", "${{{{{{{"]);
    const hostile = math("$\\href{javascript:alert(1)}{x} \\htmlStyle{color:red}{y} \\class{z}{w}$");
    expect(hostile.querySelector("a, [href], [style], [class*='z']")).toBeNull();
    for (const el of Array.from(hostile.querySelectorAll("*"))) {
      for (const attr of Array.from(el.attributes)) expect(attr.name.startsWith("on")).toBe(false);
    }
  });
});
