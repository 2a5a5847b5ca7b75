// Features whose backend is not part of this build yet. Their settings are shown marked, so
// that nobody takes them for working ones; when a feature lands, its switch here turns true and
// the marks go.
export const BUILT = {
  knowledgeGraph: true, // graph indexing, classification, topics
  // The "Ollama embedding model" setting: nothing reads it. Summary embeddings are built with
  // the "embeddings" role of the model assignments; entities get no embeddings.
  embeddings: false,
  digests: true, // digests, summaries and projects
  workspace: true, // the Claude Code workspace commands
  export: true, // the Obsidian export
  autostart: false, // starting with the desktop session (no issue builds it yet)
};

export type Feature = keyof typeof BUILT;

// The mark shown beside a setting of `feature`, or null once the feature is built.
export function notBuiltNote(feature: Feature | undefined): string | null {
  if (!feature || BUILT[feature]) return null;
  return "not built yet: saved, but nothing uses it in this version";
}
