// Code as a person must see it before agreeing to run it: characters that change how text is
// shown without being seen (bidirectional embeddings, overrides and isolates, zero-width and
// other format characters, control characters) are written out as "\u202E" escapes, so that
// the text read is the text run. Line feeds, tabs and the carriage return of a CRLF line end
// stay as they are.

// One invisible or reordering character: C0/C1 controls but tab, line feed and a carriage return
// before a line feed, the Arabic
// letter mark, the Mongolian vowel separator, zero-width characters and the directional marks,
// the line and paragraph separators, the bidirectional embeddings, overrides and isolates, the
// invisible operators, the deprecated format characters, the byte-order mark and the
// interlinear annotation characters.
const INVISIBLE =
  /\r(?!\n)|[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F\u061C\u180E\u200B-\u200F\u2028-\u202E\u2060-\u206F\uFEFF\uFFF9-\uFFFB]/g;

function escape(character: string): string {
  return "\\u" + character.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0");
}

// `text` with every such character shown as its escape.
export function visibleCode(text: string): string {
  return text.replace(INVISIBLE, escape);
}
