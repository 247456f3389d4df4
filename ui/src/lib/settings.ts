// The settings view's rules that do not need the page: name checks, the
// provider form and the custom-provider dialog's checks.

export interface KnownProvider {
  name: string;
  display_name: string;
  description: string;
  api_base: string;
  default_model: string;
  models: string[];
  env_var: string | null;
}

export interface StructuredProvider {
  name: string;
  kind: string | null;
  api_base: string;
  default_model: string;
  models: string[];
  env_var: string | null;
  has_api_key: boolean;
  timeout_secs: number | null;
  max_tokens: number | null;
  context_window: number | null;
}

export interface StructuredConfig {
  default_provider: string;
  max_iterations: number;
  allow_shell: boolean;
  default_skills: string[];
  providers: StructuredProvider[];
}

export interface ProviderInput {
  kind: string | null;
  api_base: string;
  default_model: string;
  models: string[];
  env_var: string | null;
  api_key: string | null;
  clear_api_key: boolean;
  timeout_secs: number | null;
  max_tokens: number | null;
  context_window: number | null;
}

export const providerKindOptions = [
  { value: "openai_compatible", label: "OpenAI-compatible" },
  { value: "openai", label: "OpenAI" },
  { value: "anthropic", label: "Anthropic" },
  { value: "gemini", label: "Google Gemini" },
] as const;

/** A provider's model ids as the choices of a select, each shown as itself. */
export function modelOptions(models: readonly string[]): { value: string; label: string }[] {
  return models.map((m) => ({ value: m, label: m }));
}

export function providerKindLabel(kind: string | null): string {
  return providerKindOptions.find((o) => o.value === kind)?.label ?? kind ?? "";
}

export function validateSubagentName(name: string): string | null {
  if (!name) return "Name is required";
  if (!/^[a-z0-9_-]+$/.test(name)) return "Name must be lowercase alphanumeric with hyphens/underscores only";
  return null;
}

export function validateSkillName(name: string): string | null {
  if (!name) return "Name is required";
  const bad =
    name === "." ||
    name === ".." ||
    name.includes("/") ||
    name.includes("\\") ||
    name.includes("..") ||
    name.includes("\0") ||
    /^[A-Za-z]:/.test(name);
  if (bad) return "Name must be a single path component — letters, digits, dots, hyphens; no '/' or '..'";
  return null;
}

export const subagentTemplate =
  '+++\ndescription = ""\nmodel = ""\nprovider = ""\ntools = []\nmax_iterations = 10\n+++\nYou are a specialized agent. Describe your persona here.\n';

export const skillTemplate = "Describe the instructions this skill injects into the agent's system prompt.\n";

/** A count with its word, plural unless the count is exactly 1. */
export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

// A model list with its default, as the provider card and the dialog edit it.
export interface ModelList {
  models: string[];
  default_model: string;
}

/** Adds the trimmed entry; answers whether the entry field is to be emptied. */
export function addModel(list: ModelList, entry: string): boolean {
  const model = entry.trim();
  if (!model || list.models.includes(model)) return false;
  list.models.push(model);
  if (!list.default_model) list.default_model = model;
  return true;
}

export function removeModel(list: ModelList, model: string): void {
  list.models = list.models.filter((m) => m !== model);
  if (list.default_model === model) list.default_model = list.models[0] ?? "";
}

/** The numeric fields: empty text is unset, anything else its number. */
export function numberOrNull(text: string | number | null): number | null {
  if (text === null) return null;
  if (typeof text === "number") return Number.isNaN(text) ? null : text;
  return text.trim() === "" ? null : Number(text);
}

/** A count typed in a settings field: `count` when it is one, `error` when it cannot be. */
export interface CountEntry {
  count: number | null;
  error: string | null;
}

/**
 * Reads a field that holds a count: a whole number of at least 1. Empty text, which
 * is also what a number field holds while its text is no number, is no count and
 * no error: the caller keeps what it had (or leaves the setting unset).
 */
export function readCount(text: string | number | null, label: string): CountEntry {
  const n = numberOrNull(text);
  if (n === null || Number.isNaN(n)) return { count: null, error: null };
  if (!Number.isInteger(n) || n < 1) return { count: null, error: `${label} must be a whole number of at least 1.` };
  return { count: n, error: null };
}

export interface CardForm {
  kind: string;
  default_model: string;
  models: string[];
  api_base: string;
  env_var: string;
  timeout_secs: number | null;
  max_tokens: number | null;
  context_window: number | null;
}

// A configured preset without a variable of its own starts from the preset's
// name for it, and then counts as changed until saved, as the dirty rule reads
// an empty field as null.
export function cardForm(entry: StructuredProvider | null, defaults: Partial<KnownProvider>): CardForm {
  return {
    kind: entry?.kind ?? "openai_compatible",
    default_model: entry?.default_model ?? defaults.default_model ?? "",
    models: [...(entry?.models ?? defaults.models ?? [])],
    api_base: entry?.api_base ?? defaults.api_base ?? "",
    env_var: entry ? (entry.env_var ?? defaults.env_var ?? "") : (defaults.env_var ?? ""),
    timeout_secs: entry?.timeout_secs ?? null,
    max_tokens: entry?.max_tokens ?? null,
    context_window: entry?.context_window ?? null,
  };
}

export function cardDirty(
  form: CardForm,
  entry: StructuredProvider | null,
  custom: boolean,
  keyText: string,
  clearKey: boolean,
): boolean {
  if (!entry) return true;
  if (custom && form.kind !== (entry.kind ?? "openai_compatible")) return true;
  if (form.default_model !== entry.default_model || form.api_base !== entry.api_base) return true;
  if (numberOrNull(form.timeout_secs) !== entry.timeout_secs) return true;
  if (numberOrNull(form.max_tokens) !== entry.max_tokens) return true;
  if (numberOrNull(form.context_window) !== entry.context_window) return true;
  if ((form.env_var.trim() === "" ? null : form.env_var) !== entry.env_var) return true;
  if (form.models.length !== entry.models.length || form.models.some((m, i) => m !== entry.models[i])) return true;
  return keyText.trim() !== "" || clearKey;
}

/** Why the card cannot be saved as it stands, or null. */
export function cardProblem(form: CardForm): string | null {
  const fields: [number | null, string][] = [
    [form.timeout_secs, "Timeout"],
    [form.max_tokens, "Max tokens"],
    [form.context_window, "Context window"],
  ];
  for (const [value, label] of fields) {
    const { error } = readCount(value, label);
    if (error) return error;
  }
  return null;
}

export function cardInput(form: CardForm, custom: boolean, keyText: string, clearKey: boolean): ProviderInput {
  return {
    kind: custom ? form.kind : null,
    api_base: form.api_base,
    default_model: form.default_model,
    models: [...form.models],
    env_var: form.env_var.trim() || null,
    api_key: keyText.trim() || null,
    clear_api_key: clearKey,
    timeout_secs: numberOrNull(form.timeout_secs),
    max_tokens: numberOrNull(form.max_tokens),
    context_window: numberOrNull(form.context_window),
  };
}

export interface CustomProviderForm extends ModelList {
  name: string;
  kind: string;
  api_base: string;
  api_key: string;
  env_var: string;
}

/** The base URL after the API type changed: a typed one stays. */
export function baseUrlForKind(current: string, oldKind: string, newKind: string, presets: KnownProvider[]): string {
  const trimmed = current.trim();
  const oldBase = presets.find((p) => p.name === oldKind)?.api_base;
  if (trimmed !== "" && trimmed !== oldBase) return current;
  return presets.find((p) => p.name === newKind)?.api_base ?? "";
}

/**
 * The dialog's "Add" in its order of checks: the model left in the entry field
 * is added first (the form is changed in place), then the name, the base URL
 * and the models are checked. Answers the name and input to save, or the text.
 */
export function customProviderToSave(
  form: CustomProviderForm,
  entry: string,
  configured: string[],
): { name: string; input: ProviderInput } | { error: string } {
  addModel(form, entry);
  const name = form.name.trim().toLowerCase();
  if (!name) return { error: "Name is required" };
  if (!/^[a-z0-9_-]+$/.test(name)) return { error: "Lowercase alphanumeric, hyphens and underscores only" };
  if (configured.includes(name)) return { error: "A provider with this name already exists" };
  if (!form.api_base.trim()) return { error: "API base URL is required" };
  if (!form.default_model) return { error: "Add at least one model" };
  return {
    name,
    input: {
      kind: form.kind,
      api_base: form.api_base.trim(),
      default_model: form.default_model,
      models: [...form.models],
      env_var: form.env_var.trim() || null,
      api_key: form.api_key.trim() || null,
      clear_api_key: false,
      timeout_secs: null,
      max_tokens: null,
      context_window: null,
    },
  };
}

/**
 * The data folder as the skill and subagent hints show it: the folder of
 * system.md as the backend names it, under the home written "~/". config.toml
 * always lives in ~/.tarnwick, so the home is its folder's parent. Empty while
 * the system prompt's path is unknown.
 */
export function dataFolderLabel(systemPromptPath: string, configPath: string): string {
  const parent = (p: string): string => p.slice(0, Math.max(p.lastIndexOf("/"), 0));
  if (!systemPromptPath) return "";
  const data = parent(systemPromptPath);
  const home = configPath ? parent(parent(configPath)) : "";
  if (home && (data === home || data.startsWith(`${home}/`))) return `~${data.slice(home.length)}`;
  return data;
}
