// Search snippets as plain text: the index holds a message's Markdown with the vault's own
// block markers, and a snippet may cut through either. The markers, comments and Markdown
// syntax go; the words and the backend's match marks stay.

const OPEN = "\u0001";
const CLOSE = "\u0002";

export interface SnippetPart {
  text: string;
  mark: boolean;
}

// `snippet` (with the backend's <mark>…</mark>) as plain-text parts, marked or not.
export function plainSnippet(snippet: string): SnippetPart[] {
  let text = snippet.replaceAll("<mark>", OPEN).replaceAll("</mark>", CLOSE);
  text = text
    .replace(/<!--[\s\S]*?-->/g, " ") // whole comments, the vault's markers among them
    .replace(/^[^<]*?-->/, " ") // a comment cut at the snippet's start
    .replace(/<!--[\s\S]*$/, " ") // or at its end
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1") // images: their alt text
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1") // links: their text
    .replace(/^[ \t]*(?:#{1,6}|>+|[-*+]|\d+[.)])[ \t]+/gm, "") // headings, quotes, list items
    .replace(/^[ \t]*(?:-{3,}|\*{3,}|_{3,})[ \t]*$/gm, " ") // rules and separators
    .replace(/^[ \t]*\|?(?:[ \t]*:?-+:?[ \t]*\|)+(?:[ \t]*:?-+:?[ \t]*)?$/gm, " ") // a table's separator row
    .replace(/`{3,}[^\s`]*/g, " ") // code fences with their language
    .replace(/\*\*|__|~~|`/g, "") // strong, strike, code
    .replace(/(^|[\s(\u0001])\*(?=\S)([^*\n]*?\S)\*(?=$|[\s.,;:!?)\u0002])/g, "$1$2") // *emphasis*
    .replace(/\s*\|\s*/g, " ") // table cells
    .replace(/\s+/g, " ")
    .trim();
  const parts: SnippetPart[] = [];
  let mark = false;
  for (const piece of text.split(/([\u0001\u0002])/)) {
    if (piece === OPEN) mark = true;
    else if (piece === CLOSE) mark = false;
    else if (piece) parts.push({ text: piece, mark });
  }
  return parts;
}
