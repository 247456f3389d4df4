import { defineStore } from "pinia";
import { ref } from "vue";
import { errorText, invoke } from "../lib/bridge";
import { router } from "../router";
import { useAgentInfoStore } from "./agentInfo";
import { useSessionsStore } from "./sessions";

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

  function openSettings(): void {
    void router.push({ name: "settings" });
  }

  // A saved configuration reaches the agent only through a restart.
  async function restartAgentAndRefresh(): Promise<boolean> {
    try {
      await invoke("restart_agent");
      await Promise.all([useAgentInfoStore().refreshAgentInfo(), useSessionsStore().reloadEmbeddedSessions()]);
      return true;
    } catch {
      return false;
    }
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
      // data_dir may have moved system.md, and the skills with it.
      void loadSystemPrompt();
      if (!(await restartAgentAndRefresh())) {
        error.value = "Saved, but the agent failed to restart with the new config — check it for errors.";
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

  async function saveStructured(cmd: string, args: Record<string, unknown>, restartFailed: string): Promise<boolean> {
    structuredError.value = null;
    try {
      await invoke(cmd, args);
    } catch (err) {
      structuredError.value = errorText(err);
      return false;
    }
    await loadStructuredConfig();
    if (!(await restartAgentAndRefresh())) {
      structuredError.value = restartFailed;
      return false;
    }
    return true;
  }

  function saveGeneralSettings(settings: Record<string, unknown>): Promise<boolean> {
    return saveStructured("save_general_settings", { settings }, "Saved, but the agent failed to restart with the new settings.");
  }

  function saveProvider(name: string, input: Record<string, unknown>): Promise<boolean> {
    return saveStructured("save_provider", { name, input }, "Saved, but the agent failed to restart with the new provider.");
  }

  function deleteProvider(name: string): Promise<boolean> {
    return saveStructured("delete_provider", { name }, "Removed, but the agent failed to restart afterwards.");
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
