// Conversation text is untrusted. It is rendered to HTML by markdown-it (raw HTML in the text
// stays text; its nesting is bounded, so hostile input cannot exhaust the stack) and sanitised
// by DOMPurify before it reaches the page; then image addresses are mapped (vault images to the loopback
// asset route, remote images to plain links until the user asks for them) and every link is
// marked to open in the system browser.
import DOMPurify from "dompurify";
import MarkdownIt from "markdown-it";

import { ingestOrigin } from "./bridge";


export interface RenderOptions {
  platform: string;          // the vault folder whose images the text refers to
  showRemoteImages?: boolean; // load https images (a third party then learns of the view)
}

export interface Rendered {
  html: string;
  remoteImages: number; // remote images shown as links
}

const markdown = new MarkdownIt({ html: false, linkify: false, typographer: false });

// Longer texts are shown as plain text: rendering stays quick whatever a conversation holds.
export const MAX_RENDERED = 256 * 1024;

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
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
    if (/^https:/i.test(src) && options.showRemoteImages) return false;
    const link = img.ownerDocument.createElement("a");
    link.setAttribute("href", src);
    link.setAttribute("data-remote-image", "");
    link.textContent = `[image${alt ? ": " + alt : ""}]`;
    img.replaceWith(link);
    return true;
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

// Sanitises `html` (already rendered Markdown) and maps its images and links.
export function sanitize(html: string, options: RenderOptions): Rendered {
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
  const holder = document.createElement("div");
  holder.append(fragment);
  return { html: holder.innerHTML, remoteImages };
}

// Renders untrusted Markdown to safe HTML.
export function renderMarkdown(text: string, options: RenderOptions): Rendered {
  let html: string;
  try {
    html = text.length > MAX_RENDERED ? `<pre>${escapeHtml(text)}</pre>` : markdown.render(text);
  } catch {
    html = `<pre>${escapeHtml(text)}</pre>`;
  }
  return sanitize(html, options);
}
