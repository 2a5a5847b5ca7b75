// Every command and event the pages use, with the names and argument names exactly as the
// backend's dispatcher has them. No page calls the bridge by a string of its own.
import { bridge } from "./bridge";
import type {
  AgentCancelled,
  AgentChatRequest,
  AgentChatResult,
  AgentProgress,
  AppConfig,
  ClaudeMemoryFile,
  ClaudeProjectInfo,
  ClaudeScanConfig,
  ClaudeSkill,
  ClaudeTemplate,
  CodeConsentRequest,
  ConversationIngested,
  ConversationPart,
  ConversationRow,
  DigestAction,
  DigestItem,
  DigestResult,
  ExportPathCheck,
  ExtensionStatus,
  GraphExport,
  KgHighlight,
  KgIndexProgress,
  KgStats,
  IdleSummarizerStatus,
  IngestPayload,
  ModelInfo,
  Project,
  ProjectRecommendations,
  ProjectSuggestion,
  ObsidianExportResult,
  SearchHit,
  StorageStats,
  SuggestProgress,
  VaultTreeNode,
} from "./types";

function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

// Conversations of the vault, newest first; one platform only when given.
export const listConversations = (platform?: string) =>
  call<ConversationRow[]>("cmd_list_conversations", platform ? { platform } : {});

// The Markdown text of a vault file; the backend refuses paths outside the vault.
export const getConversation = (filePath: string) =>
  call<string>("cmd_get_conversation", { filePath });
// A part of a conversation's file from `offset` (its bytes), of at most a mebibyte.
export const readConversationPart = (filePath: string, offset: number) =>
  call<ConversationPart>("cmd_read_conversation_part", { filePath, offset });

export const renameConversation = (filePath: string, newTitle: string) =>
  call<null>("cmd_rename_conversation", { filePath, newTitle });

export const deleteConversation = (filePath: string) =>
  call<null>("cmd_delete_conversation", { filePath });

export const search = (query: string, limit?: number) =>
  call<SearchHit[]>("cmd_search", limit === undefined ? { query } : { query, limit });

export const reindex = () => call<string>("cmd_reindex");
export const vaultPath = () => call<string>("cmd_vault_path");
// The vault's platform folders with their files, those that cannot be listed among them.
export const vaultTree = () => call<VaultTreeNode[]>("cmd_vault_tree");

// The vault's upkeep: its sizes, the folder in the file manager, emptying it, the graph's
// reset, and moving the files of the old downloads folder in.
export const vaultStats = () => call<StorageStats>("cmd_vault_stats");
export const openVault = () => call<null>("cmd_open_vault");
export const revealFile = (path: string) => call<null>("cmd_reveal_file", { path });
export const clearVault = () => call<string>("cmd_clear_vault");
export const kgResetDb = () => call<string>("cmd_kg_reset_db");
export const kgSummary = () => call<string>("cmd_kg_summary");
export const migrateDownloads = () => call<string>("cmd_migrate_downloads");

// The Obsidian export.
export const exportValidate = (path: string) => call<ExportPathCheck>("cmd_export_validate", { path });
export const exportToObsidian = (path: string) =>
  call<ObsidianExportResult>("cmd_export_to_obsidian", { path });

// The Claude Code workspace.
export const claudeScanProjects = () => call<ClaudeProjectInfo[]>("cmd_claude_scan_projects");
export const claudeReadInstructions = (projectPath: string) =>
  call<ClaudeMemoryFile[]>("cmd_claude_read_instructions", { projectPath });
export const claudeReadSettings = (projectPath: string) =>
  call<ClaudeMemoryFile[]>("cmd_claude_read_settings", { projectPath });
export const claudeListSkills = (projectPath: string) =>
  call<ClaudeSkill[]>("cmd_claude_list_skills", { projectPath });
export const claudeListMemory = (projectPath: string) =>
  call<ClaudeMemoryFile[]>("cmd_claude_list_memory", { projectPath });
export const claudeWriteFile = (projectPath: string, relativePath: string, content: string) =>
  call<null>("cmd_claude_write_file", { projectPath, relativePath, content });
export const claudeCopyFile = (sourceProject: string, relativePath: string, targetProject: string) =>
  call<null>("cmd_claude_copy_file", { sourceProject, relativePath, targetProject });
// The file's text in project A, then in project B (empty where it is missing).
export const claudeDiffFile = (projectA: string, projectB: string, relativePath: string) =>
  call<[string, string]>("cmd_claude_diff_file", { projectA, projectB, relativePath });
export const claudeDeleteSkill = (projectPath: string, filename: string) =>
  call<null>("cmd_claude_delete_skill", { projectPath, filename });
// True when the path names an existing folder.
export const validatePath = (path: string) => call<boolean>("cmd_validate_path", { path });
// The folders of the list that do not exist (found nothing in, so the pages name them).
export async function missingFolders(folders: string[]): Promise<string[]> {
  const exists = await Promise.all(folders.map((f) => validatePath(f)));
  return folders.filter((_, i) => !exists[i]);
}
export const claudeGetScanConfig = () => call<ClaudeScanConfig>("cmd_claude_get_scan_config");
export const claudeSetScanConfig = (scanConfig: ClaudeScanConfig) =>
  call<null>("cmd_claude_set_scan_config", { scanConfig });
export const claudeGetTemplates = () => call<ClaudeTemplate[]>("cmd_claude_get_templates");
export const claudeSetTemplates = (templates: ClaudeTemplate[]) =>
  call<null>("cmd_claude_set_templates", { templates });

// Settings: keys come back masked, and a mask sent back keeps the stored key.
export const getConfig = () => call<AppConfig>("cmd_get_config");
export const setConfig = (config: AppConfig) => call<null>("cmd_set_config", { config });

// The extension connection, with the window's own two members: why capture stopped, and
// whether the start-up re-index still runs.
export const extensionStatus = () => call<ExtensionStatus>("cmd_extension_status");
export const getToken = () => call<string>("cmd_get_token");
export const refreshToken = () => call<string>("cmd_refresh_token");
export const requestExtensionSync = (providers: string, limit: number) =>
  call<null>("cmd_request_extension_sync", { providers, limit });
export const stopExtensionSync = () => call<null>("cmd_stop_extension_sync");
// Packs the extension's folder into a zip in the data folder; answers the zip's path.
export const extensionZip = () => call<string>("cmd_extension_zip");

// The agent chat.
export const agentChat = (request: AgentChatRequest) =>
  call<AgentChatResult>("cmd_agent_chat", { request });
export const agentCancel = (conversationId: string) =>
  call<null>("cmd_agent_cancel", { conversationId });
export const respondCodeConsent = (requestId: string, approved: boolean) =>
  call<null>("cmd_respond_code_consent", { requestId, approved });
export const saveNuskChat = (payload: IngestPayload) =>
  call<string>("cmd_save_nusk_chat", { payload });
export const listModels = (provider: string, apiKey?: string) =>
  call<ModelInfo[]>("cmd_list_models", apiKey ? { provider, apiKey } : { provider });

// The knowledge graph.
export const kgStats = () => call<KgStats>("cmd_kg_stats");
// `maxNodes` bounds the view's conversations (those mentioning the most of the entities) and
// its size, for a page that must stay quick; "omitted_nodes" then counts the ones left out.
export const kgGetGraph = (limit?: number, maxNodes?: number) =>
  call<GraphExport>("cmd_kg_get_graph", {
    ...(limit ? { limit } : {}),
    ...(maxNodes !== undefined ? { maxNodes } : {}),
  });
export const kgSearch = (query: string, limit?: number) =>
  call<GraphExport>("cmd_kg_search", limit ? { query, limit } : { query });
export const kgNeighbors = (nodeId: string) => call<GraphExport>("cmd_kg_get_neighbors", { nodeId });
export const kgTopicGraph = (provider?: string, model?: string) =>
  call<GraphExport>("cmd_kg_get_topic_graph", { provider: provider ?? null, model: model ?? null });
export const kgIndexVault = (forceReindex: boolean, provider?: string, model?: string) =>
  call<string>("cmd_kg_index_vault", {
    provider: provider ?? null,
    model: model ?? null,
    forceReindex,
  });

// The digest: its cards (the refresh first promotes newly judged conversations), what the user
// does with them, the written digest (kept for the day unless forced) and the idle summarizer.
export const getDigestItems = () => call<DigestItem[]>("cmd_get_digest_items");
export const refreshDigest = () => call<DigestItem[]>("cmd_refresh_digest");
export const markDigestItemsSeen = (conversationIds: string[]) =>
  call<number>("cmd_mark_digest_items_seen", { conversationIds: conversationIds });
export const updateDigestItem = (conversationId: string, action: DigestAction, snoozeDays?: number) =>
  call<null>("cmd_update_digest_item", { conversationId, action, snoozeDays: snoozeDays ?? null });
export const bulkUpdateDigestItems = (conversationIds: string[], action: DigestAction, snoozeDays?: number) =>
  call<number>("cmd_bulk_update_digest_items", {
    conversationIds: conversationIds, action, snoozeDays: snoozeDays ?? null,
  });
export const generateDigest = (forceRefresh: boolean, provider?: string) =>
  call<DigestResult>("cmd_generate_digest", { forceRefresh, provider: provider ?? null });
export const idleSummarizerStatus = () => call<IdleSummarizerStatus>("cmd_idle_summarizer_status");
export const resumeIdleSummarizer = () => call<IdleSummarizerStatus>("cmd_resume_idle_summarizer");

// Projects: the graph's projects and their links, the digest's suggestions, and the curator.
export const getProjects = () => call<Project[]>("cmd_kg_get_projects");
export const createProject = (name: string, description: string) =>
  call<Project>("cmd_kg_create_project", { name, description });
export const updateProject = (projectId: string, name: string, description: string) =>
  call<null>("cmd_kg_update_project", { projectId, name, description });
export const deleteProject = (projectId: string) => call<null>("cmd_kg_delete_project", { projectId });
export const unlinkConversation = (projectId: string, conversationId: string) =>
  call<null>("cmd_kg_unlink_conversation", { projectId, conversationId });
export const getSuggestedProjects = () => call<ProjectSuggestion[]>("cmd_get_suggested_projects");
// Answers the new project's id.
export const createProjectFromDigest = (name: string, description: string, conversationIds: string[]) =>
  call<string>("cmd_create_project_from_digest", { name, description, conversationIds: conversationIds });
export const linkConversationToProject = (projectId: string, conversationId: string) =>
  call<null>("cmd_link_conversation_to_project", { projectId, conversationId });
export const suggestProjectConversations = (projectId: string, name: string, description: string) =>
  call<ProjectRecommendations>("cmd_suggest_project_conversations", { projectId, name, description });

// Events: each returns the function that stops listening.
function on<T>(name: string, handler: (payload: T) => void): () => void {
  return bridge().listen(name, (event) => handler(event.payload as T));
}

export const onConversationIngested = (handler: (payload: ConversationIngested) => void) =>
  on("vault_conversation_ingested", handler);
// The start-up re-index ended (ok false: it failed); the index now holds what it could rebuild.
export const onVaultReindexed = (handler: (payload: { ok: boolean }) => void) =>
  on("vault_reindexed", handler);
// A re-index began (whole false: the list fills again), or the running one found the index
// already holding what the vault's files hold (whole true: the list and search are whole).
export const onVaultReindexing = (handler: (payload: { whole: boolean }) => void) =>
  on("vault_reindexing", handler);
// The ingest server could not start (or stopped): no conversation can arrive from the browser
// extension. Told when it happens; a page that loads later learns it from extensionStatus.
export const onIngestServerFailed = (handler: (payload: { error: string }) => void) =>
  on("ingest_server_failed", handler);
// A repair of the index began or ended: what it does or did (null: nothing to say).
export const onIndexNotice = (handler: (payload: { notice: string | null }) => void) =>
  on("index_notice", handler);
// The idle summariser wrote digest items, or its rate-limit pause began or ended.
export const onDigestUpdated = (handler: () => void) => on("digest_updated", handler);
export const onAgentProgress = (channel: string, handler: (payload: AgentProgress) => void) =>
  on(channel, handler);
export const onAgentCancelled = (handler: (payload: AgentCancelled) => void) =>
  on("agent-cancelled", handler);
export const onCodeExecConsent = (handler: (payload: CodeConsentRequest) => void) =>
  on("code-exec-consent", handler);
export const onKgIndexProgress = (handler: (payload: KgIndexProgress) => void) =>
  on("kg_index_progress", handler);
export const onKgHighlight = (handler: (payload: KgHighlight) => void) =>
  on("kg-agent-highlight", handler);
export const onSuggestProgress = (handler: (payload: SuggestProgress) => void) =>
  on("suggest-progress", handler);
