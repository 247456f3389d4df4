import { defineStore } from "pinia";
import { ref } from "vue";
import { errorText, invoke } from "../lib/bridge";
import { readableError } from "../lib/chat";
import { router } from "../router";
import { useAgentInfoStore } from "./agentInfo";
import { useSessionsStore } from "./sessions";

/** The tabs that save the parsed configuration, each showing its own failure. */
export type SaveTab = "general" | "providers";

export const useConfigStore = defineStore("config", () => {
  const configContent = ref("");
  const configPath = ref("");
  const isSaving = ref(false);
  const error = ref<string | null>(null);
  const systemPromptContent = ref("");
  const systemPromptPath = ref("");
  const isSavingSystemPrompt = ref(false);
  const systemPromptError = ref<string | null>(null);
  const structuredConfig = ref<Record<string, unknown> | null>(null);
  const isLoadingStructured = ref(false);
  const structuredError = ref<string | null>(null);
  const knownProviders = ref<unknown[]>([]);
  const saveErrors = ref<Record<SaveTab, string | null>>({ general: null, providers: null });
  // The provider card whose action the Providers tab's failure belongs to.
  const providerSaved = ref<string | null>(null);

  function openSettings(): void {
    void router.push({ name: "settings" });
  }

  // A saved configuration reaches the agent only through a restart (which starts it
  // when an earlier start failed). Null when it took, else why it did not.
  async function restartAgentAndRefresh(): Promise<string | null> {
    try {
      await invoke("restart_agent");
    } catch (err) {
      return readableError(errorText(err));
    }
    await Promise.all([useAgentInfoStore().refreshAgentInfo(), useSessionsStore().reloadEmbeddedSessions()]).catch((err) =>
      console.error("Failed to refresh after the agent restarted:", err),
    );
    return null;
  }

  async function loadConfig(): Promise<void> {
    error.value = null;
    try {
      const [path, content] = await Promise.all([invoke<string>("get_config_path"), invoke<string>("read_config")]);
      configPath.value = path;
      configContent.value = content;
    } catch (err) {
      error.value = errorText(err);
    }
  }

  async function saveConfig(content: string): Promise<boolean> {
    isSaving.value = true;
    error.value = null;
    try {
      await invoke("save_config", { content });
      configContent.value = content;
      const failed = await restartAgentAndRefresh();
      if (failed !== null) {
        error.value = `Saved, but the agent failed to restart with the new config: ${failed}`;
        return false;
      }
      return true;
    } catch (err) {
      error.value = errorText(err);
      return false;
    } finally {
      isSaving.value = false;
    }
  }

  async function loadSystemPrompt(): Promise<void> {
    systemPromptError.value = null;
    try {
      const [path, content] = await Promise.all([
        invoke<string>("get_system_prompt_path"),
        invoke<string>("read_system_prompt"),
      ]);
      systemPromptPath.value = path;
      systemPromptContent.value = content;
    } catch (err) {
      systemPromptError.value = errorText(err);
    }
  }

  // The agent reads the identity text afresh at every prompt, so no restart.
  async function saveSystemPrompt(content: string): Promise<boolean> {
    isSavingSystemPrompt.value = true;
    systemPromptError.value = null;
    try {
      await invoke("save_system_prompt", { content });
      systemPromptContent.value = content;
      return true;
    } catch (err) {
      systemPromptError.value = errorText(err);
      return false;
    } finally {
      isSavingSystemPrompt.value = false;
    }
  }

  async function loadStructuredConfig(): Promise<void> {
    isLoadingStructured.value = true;
    structuredError.value = null;
    try {
      structuredConfig.value = await invoke<Record<string, unknown>>("read_config_structured");
    } catch (err) {
      structuredError.value = errorText(err);
    } finally {
      isLoadingStructured.value = false;
    }
  }

  // Each tab that saves shows its own failure, where the user clicked.
  async function saveStructured(
    cmd: string,
    args: Record<string, unknown>,
    tab: SaveTab,
    restartFailed: string,
    provider: string | null = null,
  ): Promise<boolean> {
    saveErrors.value[tab] = null;
    if (tab === "providers") providerSaved.value = provider;
    try {
      await invoke(cmd, args);
    } catch (err) {
      saveErrors.value[tab] = errorText(err);
      return false;
    }
    await loadStructuredConfig();
    const failed = await restartAgentAndRefresh();
    if (failed !== null) {
      saveErrors.value[tab] = `${restartFailed}: ${failed}`;
      return false;
    }
    return true;
  }

  // From the Providers tab, a new default provider is its card's action.
  function saveGeneralSettings(settings: Record<string, unknown>, fromCard: string | null = null): Promise<boolean> {
    const tab = fromCard === null ? "general" : "providers";
    return saveStructured("save_general_settings", { settings }, tab, "Saved, but the agent failed to restart with the new settings", fromCard);
  }

  function saveProvider(name: string, input: Record<string, unknown>): Promise<boolean> {
    return saveStructured("save_provider", { name, input }, "providers", "Saved, but the agent failed to restart with the new provider", name);
  }

  function deleteProvider(name: string): Promise<boolean> {
    return saveStructured("delete_provider", { name }, "providers", "Removed, but the agent failed to restart afterwards", name);
  }

  async function loadKnownProviders(): Promise<void> {
    try {
      knownProviders.value = await invoke<unknown[]>("list_known_providers");
    } catch (err) {
      console.error("Failed to load known providers:", err);
    }
  }

  return {
    configContent,
    configPath,
    isSaving,
    error,
    systemPromptContent,
    systemPromptPath,
    isSavingSystemPrompt,
    systemPromptError,
    structuredConfig,
    isLoadingStructured,
    structuredError,
    saveErrors,
    providerSaved,
    knownProviders,
    openSettings,
    loadConfig,
    saveConfig,
    loadSystemPrompt,
    saveSystemPrompt,
    loadStructuredConfig,
    saveGeneralSettings,
    saveProvider,
    deleteProvider,
    loadKnownProviders,
  };
});
