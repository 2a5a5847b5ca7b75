import { describe, expect, it } from "vitest";
import { visibleCode } from "./visible_code";

describe("visibleCode", () => {
  it("shows the controls that reorder or hide text as escapes", () => {
    const cases: [string, string][] = [
      // A right-to-left override that makes a command read as a comment.
      [
        "print('ok') # \u202e ;)'nekot/ksun./~ tac'(metsys.so \u2066",
        "print('ok') # \\u202E ;)'nekot/ksun./~ tac'(metsys.so \\u2066",
      ],
      ["a\u2067b\u2068c\u2069d\u202ae\u202bf\u202cg\u202dh", "a\\u2067b\\u2068c\\u2069d\\u202Ae\\u202Bf\\u202Cg\\u202Dh"],
      ["x\u200bY\u200cz\u200d\u200e\u200f\ufeff\u2060", "x\\u200BY\\u200Cz\\u200D\\u200E\\u200F\\uFEFF\\u2060"],
      ["\u061c\u180e\u2028\u2029", "\\u061C\\u180E\\u2028\\u2029"],
      ["bell\u0007 esc\u001b[31m del\u007f c1\u0085", "bell\\u0007 esc\\u001B[31m del\\u007F c1\\u0085"],
      ["nul\u0000cr\r", "nul\\u0000cr\\u000D"],
      ["line\r\nnext\rover", "line\r\nnext\\u000Dover"],
      // A Hangul filler that makes a name read as another, and a command spelled in tag
      // characters after a "#", shown as one box.
      ["show\u3164 = os.system\nshow\u3164('id')", "show\\u3164 = os.system\nshow\\u3164('id')"],
      ["# \u{E0063}\u{E0061}\u{E0074}\u{E0020}\u{E007F}", "# \\u{E0063}\\u{E0061}\\u{E0074}\\u{E0020}\\u{E007F}"],
      // The soft hyphen, the combining grapheme joiner, the other Hangul fillers, the Khmer
      // inherent vowels, the Braille blank, variation selectors and the half-width filler.
      [
        "a\u00ADb\u034Fc\u115Fd\u1160e\u17B4f\u17B5g\u2800h\uFE00i\uFE0Fj\uFFA0k\u{E0100}l",
        "a\\u00ADb\\u034Fc\\u115Fd\\u1160e\\u17B4f\\u17B5g\\u2800h\\uFE00i\\uFE0Fj\\uFFA0k\\u{E0100}l",
      ],
    ];
    for (const [code, shown] of cases) expect(visibleCode(code)).toBe(shown);
  });

  it("keeps ordinary text, line feeds, tabs, scripts and emoji as they are", () => {
    const code = "def f():\n\treturn '中文 café עברית العربية 🎉👩‍💻'\n";
    // The zero-width joiner inside the emoji is shown, everything else is untouched.
    expect(visibleCode(code)).toBe("def f():\n\treturn '中文 café עברית العربية 🎉👩\\u200D💻'\n");
  });
});
