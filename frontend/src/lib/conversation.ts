// Reads a vault file: its front matter, its title and its messages, with each message's
// reasoning and tool calls split out so the reader can fold them.
//
// Only what the vault writer wrote counts as structure: a message starts at a "### " line (the
// writer puts one more blank before any line of message text that would read as one; files of
// the older layout, without any, start them at "## User" and "## Assistant" lines), and the
// reasoning and tool-call blocks are the ones it puts right after the heading, each opening and
// closing on a line of its own. A marker anywhere else is the message's own text.

export interface VaultMessage {
  heading: string; // "You — 10:01", "Assistant", "system"
  label: string; // the heading without its time: "You", "Assistant"
  time: string | null; // the time the heading gives, as written
  role: "user" | "assistant" | "system" | "other";
  body: string;
  thinking: string | null;
  tools: string | null;
}

export interface VaultConversation {
  meta: Record<string, string>;
  title: string;
  messages: VaultMessage[];
}

function unquote(value: string): string {
  const v = value.trim();
  if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) {
    try {
      return JSON.parse(v) as string;
    } catch {
      return v.slice(1, -1);
    }
  }
  return v;
}

// The block `name` when `text` (after blank lines) opens with it, and the text after it.
function leadingBlock(text: string, name: string): { inner: string | null; rest: string } {
  const open = `<!-- nusk:${name} -->\n`;
  const close = `\n<!-- /nusk:${name} -->`;
  const from = text.replace(/^(?:[ \t]*\n)+/, "");
  if (!from.startsWith(open)) return { inner: null, rest: text };
  const end = from.indexOf(close, open.length - 1);
  const after = end < 0 ? -1 : end + close.length;
  if (end < 0 || (after < from.length && from[after] !== "\n")) return { inner: null, rest: text };
  return { inner: from.slice(open.length, Math.max(open.length, end)).trim(), rest: from.slice(after) };
}

const SEPARATOR = " \u2014 "; // between a heading's label and its time

// A heading's label and time. A label in double quotes (the writer quotes one that holds the
// separator) is read whole, with its escapes; otherwise the label ends at the first separator.
function splitHeading(heading: string): { label: string; time: string | null } {
  if (heading.startsWith('"')) {
    for (let i = 1; i < heading.length; i++) {
      if (heading[i] === "\\") {
        i++;
      } else if (heading[i] === '"') {
        const after = heading.slice(i + 1);
        if (after && !after.startsWith(SEPARATOR)) break;
        return { label: unquote(heading.slice(0, i + 1)), time: after ? after.slice(SEPARATOR.length).trim() || null : null };
      }
    }
  }
  const cut = heading.indexOf(SEPARATOR);
  return { label: cut < 0 ? heading : heading.slice(0, cut), time: cut < 0 ? null : heading.slice(cut + SEPARATOR.length).trim() || null };
}

// The body's message parts, each its heading line's text and what follows: at "### " lines, or,
// in a body of the older layout without any, at "## User", "## You" and "## Assistant" lines
// outside fenced code.
function messageParts(body: string): string[] {
  const lines = body.split("\n");
  if (lines.some((line) => line.startsWith("### "))) return ("\n" + body).split(/\n### /).slice(1);
  const parts: string[] = [];
  let fence: string | null = null;
  for (const line of lines) {
    const marker = line.match(/^ {0,3}(`{3,}|~{3,})/)?.[1] ?? null;
    if (fence) {
      if (marker && marker[0] === fence[0] && marker.length >= fence.length && !line.trim().slice(marker.length).trim()) fence = null;
    } else if (marker) {
      fence = marker;
    } else if (/^## (User|You|Assistant)( \u2014 .*)?$/.test(line)) {
      parts.push(line.slice(3));
      continue;
    }
    if (parts.length) parts[parts.length - 1] += "\n" + line;
  }
  return parts;
}

function roleOf(heading: string): VaultMessage["role"] {
  const word = heading.split(/\s/)[0].toLowerCase();
  if (word === "you" || word === "user") return "user";
  if (word === "assistant") return "assistant";
  if (word === "system") return "system";
  return "other";
}

// The front matter, the title and where the messages start, of a text that holds them.
function parseHead(text: string): { meta: Record<string, string>; title: string; body: string } {
  const meta: Record<string, string> = {};
  let body = text;
  if (body.startsWith("---\n")) {
    const end = body.indexOf("\n---\n", 4);
    if (end > 0) {
      for (const line of body.slice(4, end).split("\n")) {
        const colon = line.indexOf(":");
        if (colon > 0 && !line.startsWith(" ")) {
          meta[line.slice(0, colon).trim()] = unquote(line.slice(colon + 1));
        }
      }
      body = body.slice(end + 5);
    }
  }
  let title = meta.title ?? "";
  const titleLine = body.match(/^\s*# (.*)\n/);
  if (titleLine) {
    title = title || titleLine[1];
    body = body.slice(titleLine[0].length);
  }
  return { meta, title, body };
}

// One message part (its heading line's text and what follows) as a message.
function toMessage(part: string): VaultMessage {
  const newline = part.indexOf("\n");
  const heading = (newline < 0 ? part : part.slice(0, newline)).trim();
  let rest = newline < 0 ? "" : part.slice(newline + 1);
  rest = rest.replace(/\n---\s*$/, "").replace(/\n---\n\s*$/, "");
  const thinking = leadingBlock(rest, "thinking");
  const tools = leadingBlock(thinking.rest, "tools");
  const { label, time } = splitHeading(heading);
  return {
    heading,
    label,
    time,
    role: roleOf(label),
    body: tools.rest.trim(),
    thinking: thinking.inner,
    tools: tools.inner,
  };
}

export function parseConversation(text: string): VaultConversation {
  const { meta, title, body } = parseHead(text.replace(/\r\n/g, "\n"));
  // Each message starts with a "### " heading at the start of a line.
  return { meta, title, messages: messageParts(body).map(toMessage) };
}

// A conversation read in parts, in order: `add` takes each part's text (the last one said so)
// and answers the messages it completed, the same messages as parseConversation of the whole
// text. The head waits for the end of the front matter and the title line; the text after the
// last message heading waits for the next part, as it may go on there; a text with no "### "
// heading yet (one of the older layout, or one very long first message) waits for the end.
export class ConversationParts {
  meta: Record<string, string> = {};
  title = "";
  headRead = false;
  private held = ""; // text not yet turned into messages
  private carriage = ""; // a "\r" that may begin a part's "\r\n"
  private layoutKnown = false;

  add(text: string, last: boolean): VaultMessage[] {
    let part = this.carriage + text;
    this.carriage = "";
    if (!last && part.endsWith("\r")) {
      this.carriage = "\r";
      part = part.slice(0, -1);
    }
    this.held += part.replace(/\r\n/g, "\n");
    if (!this.headRead) {
      if (!last && !this.headComplete()) return [];
      const head = parseHead(this.held);
      this.meta = head.meta;
      this.title = head.title;
      this.held = head.body;
      this.headRead = true;
    }
    if (!this.layoutKnown) {
      if (!/(?:^|\n)### /.test(this.held)) {
        if (!last) return [];
        return messageParts(this.held).map(toMessage);
      }
      this.layoutKnown = true;
    }
    const parts = ("\n" + this.held).split(/\n### /);
    const done = parts.slice(1);
    this.held = "";
    if (!last && done.length > 0) this.held = "### " + done.pop();
    return done.map(toMessage);
  }

  // The front matter closed (or absent) and the title's line, or the first text line, ended.
  private headComplete(): boolean {
    let body = this.held;
    if (body.startsWith("---\n")) {
      const end = body.indexOf("\n---\n", 4);
      if (end < 0) return false;
      body = body.slice(end + 5);
    } else if ("---\n".startsWith(body)) {
      return false;
    }
    return /^\s*\S[^\n]*\n/.test(body);
  }
}

const squeeze = (text: string) => text.replace(/\s+/g, " ").trim().toLowerCase();

// The message a search hit came from: the snippet's longest piece of text (its marks and the
// "..." where it was cut taken out; blanks folded, case ignored) found in a message of the
// hit's role, else in any message; -1 when none holds it.
export function findMessage(messages: VaultMessage[], snippet: string, role: string): number {
  const pieces = snippet.replace(/<\/?mark>/g, "").split("...").map(squeeze).filter(Boolean);
  const piece = pieces.sort((a, b) => b.length - a.length)[0];
  if (!piece) return -1;
  const holds = (m: VaultMessage) => squeeze(m.body).includes(piece);
  const wanted = roleOf(role === "user" ? "You" : role);
  const same = messages.findIndex((m) => m.role === wanted && holds(m));
  return same >= 0 ? same : messages.findIndex(holds);
}
