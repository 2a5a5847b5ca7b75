// Conversation text is untrusted. It is rendered to HTML by markdown-it (raw HTML in the text
// stays text; its nesting is bounded, so hostile input cannot exhaust the stack) and sanitised
// by DOMPurify before it reaches the page; then image addresses are mapped (vault images to the
// loopback asset route, remote images to plain links until the user asks for them), headings
// inside a message are moved below the message's own, math is typeset, and every link is marked
// to open in the system browser.
//
// Math is what the vault writer marks: $…$ inline and $$…$$ for display (it writes \(…\) and
// \[…\] that way). KaTeX turns it into MathML without trusted commands (no links, no classes or
// styles of the text's choosing); the MathML is sanitised again on its own, with only MathML
// allowed, and put in place of its marker after the text around it was sanitised.
import DOMPurify from "dompurify";
import katex from "katex";
import MarkdownIt from "markdown-it";
import type StateInline from "markdown-it/lib/rules_inline/state_inline.mjs";

import { ingestOrigin } from "./bridge";

export interface RenderOptions {
  platform: string;          // the vault folder whose images the text refers to
  showRemoteImages?: boolean; // load https images (a third party then learns of the view)
  // Levels to move headings down by: message text in the reader sits below the message's own
  // heading, so a "### Assistant" in the text can never look like one.
  headingOffset?: number;
}

export interface Rendered {
  html: string;
  remoteImages: number; // https images held back, which showRemoteImages would load
}

const markdown = new MarkdownIt({ html: false, linkify: false, typographer: false });

// Longer texts are shown as plain text: rendering stays quick whatever a conversation holds.
export const MAX_RENDERED = 256 * 1024;
// Longer math is shown as its source; so is math that KaTeX refuses.
export const MAX_MATH = 4096;

interface MathEnv {
  math?: { tex: string; display: boolean }[];
}

const isSpace = (c: string | undefined) => c === undefined || /\s/.test(c);

// $…$ and $$…$$ in running text. A single $ opens only before a non-blank and closes only after
// one, not before a digit, so prices ("$5 and $10") stay text. The closing marker is looked for
// within MAX_MATH characters, so the rule's work stays linear in the text.
function mathRule(state: StateInline, silent: boolean): boolean {
  const src = state.src;
  const at = state.pos;
  if (src.charCodeAt(at) !== 0x24) return false;
  const display = src.charCodeAt(at + 1) === 0x24;
  const marker = display ? "$$" : "$";
  const start = at + marker.length;
  if (start >= state.posMax || (!display && isSpace(src[start]))) return false;
  const limit = Math.min(state.posMax, start + MAX_MATH);
  let end = start;
  for (;;) {
    end = src.indexOf(marker, end);
    if (end < 0 || end + marker.length > limit) return false;
    if (src.charCodeAt(end - 1) === 0x5c) {
      end += 1; // an escaped \$ inside the math
      continue;
    }
    break;
  }
  if (end === start) return false;
  if (!display && (isSpace(src[end - 1]) || /[0-9]/.test(src[end + 1] ?? ""))) return false;
  if (!silent) {
    const env = state.env as MathEnv;
    env.math ??= [];
    const token = state.push("nusk_math", "span", 0);
    token.meta = env.math.length;
    env.math.push({ tex: src.slice(start, end), display });
  }
  state.pos = end + marker.length;
  return true;
}

markdown.inline.ruler.before("escape", "nusk_math", mathRule);
markdown.renderer.rules.nusk_math = (tokens, index) => `<span class="nusk-math-${tokens[index].meta}"></span>`;

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The math as sanitised MathML in a span of its own, or its source when it cannot be typeset.
function typeset(doc: Document, tex: string, display: boolean): HTMLElement {
  const holder = doc.createElement("span");
  holder.className = display ? "math math-display" : "math math-inline";
  let html = "";
  try {
    html = katex.renderToString(tex, {
      displayMode: display, output: "mathml", throwOnError: true, trust: false, strict: "ignore",
      maxExpand: 500, maxSize: 20,
    });
  } catch {
    html = ""; // a parse error, or nesting deeper than the stack
  }
  // The TeX source annotation is for copying, not for showing; the sanitiser would keep its
  // text. KaTeX escapes the source, so no "</annotation>" of the text can end it early.
  html = html.replace(/<annotation[^>]*>[\s\S]*?<\/annotation>/g, "");
  const math = html
    ? (DOMPurify.sanitize(html, { USE_PROFILES: { mathMl: true }, RETURN_DOM_FRAGMENT: true }) as DocumentFragment)
    : null;
  if (math?.querySelector("math")) {
    holder.append(math);
  } else {
    const code = doc.createElement("code");
    code.className = "math-source";
    code.textContent = display ? `$$${tex}$$` : `$${tex}$`;
    holder.append(code);
  }
  return holder;
}

const FORBID_TAGS = [
  "style", "form", "input", "button", "textarea", "select", "option", "iframe", "frame",
  "frameset", "object", "embed", "link", "meta", "base", "svg", "math", "video", "audio",
  "source", "track", "canvas", "template", "dialog",
];
const FORBID_ATTR = ["style", "srcset", "formaction", "action", "background", "poster", "ping"];

function isRemote(src: string): boolean {
  return /^https?:\/\//i.test(src);
}

// The asset route address of a vault image: only its file name counts, so "../" and folders
// in the text never reach another place.
export function assetUrl(platform: string, src: string): string | null {
  let path = src.split(/[?#]/)[0];
  try {
    path = decodeURIComponent(path);
  } catch {
    return null;
  }
  const name = path.split(/[\\/]/).pop() ?? "";
  if (!name || name === "." || name === "..") return null;
  return `${ingestOrigin()}/api/assets/${encodeURIComponent(platform)}/${encodeURIComponent(name)}`;
}

function mapImage(img: HTMLImageElement, options: RenderOptions): boolean {
  const src = img.getAttribute("src") ?? "";
  const alt = img.getAttribute("alt") ?? "";
  if (src.startsWith(ingestOrigin() + "/api/assets/")) return false;
  if (isRemote(src)) {
    // Only https images are ever loaded, and only once asked for: they are what the count says.
    const secure = /^https:/i.test(src);
    if (secure && options.showRemoteImages) return false;
    const link = img.ownerDocument.createElement("a");
    link.setAttribute("href", src);
    link.setAttribute("data-remote-image", "");
    link.textContent = `[image${alt ? ": " + alt : ""}]`;
    img.replaceWith(link);
    return secure;
  }
  if (/^(data|blob):/i.test(src) || !src) {
    if (/^data:image\//i.test(src)) return false;
    img.remove();
    return false;
  }
  const mapped = assetUrl(options.platform, src);
  if (mapped) {
    img.setAttribute("src", mapped);
    img.setAttribute("loading", "lazy");
  } else {
    img.remove();
  }
  return false;
}

// Each heading of `root` `offset` levels lower (at most h6), marked as the text's own.
function shiftHeadings(root: DocumentFragment, offset: number): void {
  for (const heading of Array.from(root.querySelectorAll("h1, h2, h3, h4, h5, h6"))) {
    const level = Math.min(6, Number(heading.tagName[1]) + offset);
    const moved = heading.ownerDocument.createElement(`h${level}`);
    moved.className = "text-heading";
    moved.append(...Array.from(heading.childNodes));
    heading.replaceWith(moved);
  }
}

// Sanitises `html` (already rendered Markdown) and maps its images, links and headings; the
// markers of `math` (rendered by the math rule) get their typeset math.
export function sanitize(html: string, options: RenderOptions, math: MathEnv["math"] = []): Rendered {
  const fragment = DOMPurify.sanitize(html, {
    FORBID_TAGS,
    FORBID_ATTR,
    ALLOW_DATA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment;
  let remoteImages = 0;
  for (const img of Array.from(fragment.querySelectorAll("img"))) {
    if (mapImage(img, options)) remoteImages += 1;
  }
  for (const link of Array.from(fragment.querySelectorAll("a"))) {
    link.removeAttribute("target");
    link.setAttribute("rel", "noopener noreferrer");
    if (link.hasAttribute("href")) link.setAttribute("data-external", "");
  }
  if (options.headingOffset) shiftHeadings(fragment, options.headingOffset);
  for (const marker of Array.from(fragment.querySelectorAll("span[class^='nusk-math-']"))) {
    const found = math[Number(marker.className.slice("nusk-math-".length))];
    if (found) marker.replaceWith(typeset(marker.ownerDocument, found.tex, found.display));
    else marker.remove();
  }
  const holder = document.createElement("div");
  holder.append(fragment);
  return { html: holder.innerHTML, remoteImages };
}

// Renders untrusted Markdown to safe HTML.
export function renderMarkdown(text: string, options: RenderOptions): Rendered {
  let html: string;
  const env: MathEnv = {};
  try {
    html = text.length > MAX_RENDERED ? `<pre>${escapeHtml(text)}</pre>` : markdown.render(text, env);
  } catch {
    html = `<pre>${escapeHtml(text)}</pre>`;
  }
  return sanitize(html, options, env.math);
}
