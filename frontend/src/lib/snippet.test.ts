import { describe, expect, it } from "vitest";
import { plainSnippet } from "./snippet";

const shown = (snippet: string) =>
  plainSnippet(snippet).map((p) => (p.mark ? `[${p.text}]` : p.text)).join("");

describe("search snippets", () => {
  it("shows the message's words without markers or Markdown", () => {
    const cases: [string, string][] = [
      ["Use <mark>kiln</mark> heat\n\n<!-- nusk:tools -->\n- **search**(q=1)\n<!-- /nusk:tools -->", "Use [kiln] heat search(q=1)"],
      ["...tools -->\n## Glaze <mark>recipe</mark>", "Glaze [recipe]"],
      ["The *best* `clay` is [here](https://x.y/z) ![陶器](a.png)", "The best clay is here 陶器"],
      ["> quoted <mark>café</mark> 🍵\n1. first\n---\n| a | b |", "quoted [café] 🍵 first a b"],
      ["```python\nprint(1)\n```\nsnake_case and 2*3*4 stay", "print(1) snake_case and 2*3*4 stay"],
      ["text then <!-- nusk:<mark>tools</mark> cut", "text then"],
      ["<!-- nusk:thinking -->", ""],
      // A table's separator row goes, aligned or not, whole or cut at the snippet's edge.
      ["| 名前 | Größe |\n|------|:----:|\n| <mark>茶碗</mark> | 12 |", "名前 Größe [茶碗] 12"],
      ["Name | Size | Note\n--- | ---: | :---\nbowl | 1 | 🍵", "Name Size Note bowl 1 🍵"],
      ["-- | --- |\n| cup | <mark>2</mark> |", "cup [2]"],
      ["a -- b | c --- d", "a -- b c --- d"],
    ];
    for (const [snippet, expected] of cases) expect(shown(snippet), snippet).toBe(expected);
  });
});
