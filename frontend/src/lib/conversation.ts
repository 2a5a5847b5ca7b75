// Reads a vault file: its front matter, its title and its messages, with each message's
// reasoning and tool calls split out so the reader can fold them.
//
// Only what the vault writer wrote counts as structure: a message starts at a "### " line (the
// writer puts one more blank before any line of message text that would read as one), and the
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

function roleOf(heading: string): VaultMessage["role"] {
  const word = heading.split(/\s/)[0].toLowerCase();
  if (word === "you" || word === "user") return "user";
  if (word === "assistant") return "assistant";
  if (word === "system") return "system";
  return "other";
}

export function parseConversation(text: string): VaultConversation {
  const meta: Record<string, string> = {};
  let body = text.replace(/\r\n/g, "\n");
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
  const messages: VaultMessage[] = [];
  // Each message starts with a "### " heading at the start of a line.
  const parts = ("\n" + body).split(/\n### /).slice(1);
  for (const part of parts) {
    const newline = part.indexOf("\n");
    const heading = (newline < 0 ? part : part.slice(0, newline)).trim();
    let rest = newline < 0 ? "" : part.slice(newline + 1);
    rest = rest.replace(/\n---\s*$/, "").replace(/\n---\n\s*$/, "");
    const thinking = leadingBlock(rest, "thinking");
    const tools = leadingBlock(thinking.rest, "tools");
    const cut = heading.indexOf(SEPARATOR);
    messages.push({
      heading,
      label: cut < 0 ? heading : heading.slice(0, cut),
      time: cut < 0 ? null : heading.slice(cut + SEPARATOR.length).trim() || null,
      role: roleOf(heading),
      body: tools.rest.trim(),
      thinking: thinking.inner,
      tools: tools.inner,
    });
  }
  return { meta, title, messages };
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
