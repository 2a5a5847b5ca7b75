// Code as a person must see it before agreeing to run it: characters that change how text is
// shown without being seen are written out as "\u202E" (or "\u{E0063}") escapes, so that the
// text read is the text run. Line feeds, tabs and the carriage return of a CRLF line end stay
// as they are.

// One invisible or reordering character, by its Unicode properties rather than a list of our
// own: every format character (general category Cf: the bidirectional embeddings, overrides,
// isolates and marks, zero-width characters, the soft hyphen, tag characters, ...), every
// default-ignorable code point (variation selectors, the Hangul fillers, the combining grapheme
// joiner, ...), the C0 and C1 controls but tab, line feed and a carriage return before a line
// feed, the line and paragraph separators, and the Braille blank, a symbol drawn as a space.
const INVISIBLE =
  /\r(?!\n)|[\p{Cf}\p{Default_Ignorable_Code_Point}\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F\u2028\u2029\u2800]/gu;

function escape(character: string): string {
  const code = (character.codePointAt(0) ?? 0).toString(16).toUpperCase();
  return code.length > 4 ? `\\u{${code}}` : "\\u" + code.padStart(4, "0");
}

// `text` with every such character shown as its escape.
export function visibleCode(text: string): string {
  return text.replace(INVISIBLE, escape);
}
