import { defineStore } from "pinia";
import { computed, ref, watch } from "vue";
import { invoke, listen } from "../lib/bridge";
import { EMBEDDED, type McpServerStatus, type ProviderModels, type SubagentSummary, type ToolSummary } from "../lib/types";
import { useSessionsStore } from "./sessions";

interface ModelsInfo {
  default_provider: string;
  providers: Record<string, { default_model: string; models: string[] }>;
}

let initialised = false;

export const useAgentInfoStore = defineStore("agentInfo", () => {
  const sessions = useSessionsStore();

  const availableProviders = ref<ProviderModels[]>([]);
  const defaultProvider = ref("");
  const availableSkills = ref<string[]>([]);
  const availableTools = ref<ToolSummary[]>([]);
  const mcpServers = ref<McpServerStatus[]>([]);
  const availableSubagents = ref<SubagentSummary[]>([]);
  const selectedModel = ref<string | null>(null);
  const selectedProvider = ref<string | null>(null);
  // Whether the selection was picked from the menu. The default shown until then is
  // not named to the agent: its lookup by name only searches `models` lists, and a
  // provider with an empty one allows any model yet lists none.
  const modelPicked = ref(false);
  const modelForNewSession = computed(() => (modelPicked.value ? selectedModel.value : null));
  const selectedSkills = ref<string[]>([]);
  const defaultSkills = ref<string[]>([]);
  const appliedDefaults = new Set<string>();

  // The agent behind the selected session, or the local one with nothing selected.
  const infoConnection = computed(() => sessions.activeSession?.connectionId ?? EMBEDDED);

  function setModel(provider: string, model: string, picked = true): void {
    selectedProvider.value = provider;
    selectedModel.value = model;
    modelPicked.value = picked;
  }

  function toggleSkill(name: string): void {
    const i = selectedSkills.value.indexOf(name);
    if (i >= 0) selectedSkills.value.splice(i, 1);
    else selectedSkills.value.push(name);
  }

  function removeSkill(name: string): void {
    const i = selectedSkills.value.indexOf(name);
    if (i >= 0) selectedSkills.value.splice(i, 1);
  }

  async function loadModels(connectionId: string): Promise<void> {
    const info = await invoke<ModelsInfo>("list_models", { connectionId });
    defaultProvider.value = info.default_provider;
    availableProviders.value = Object.entries(info.providers).map(([name, p]) => ({
      name,
      default_model: p.default_model,
      models: p.models,
    }));
    const current = availableProviders.value.find((p) => p.name === selectedProvider.value);
    if (selectedModel.value !== null && current && current.models.includes(selectedModel.value)) return;
    const pick = availableProviders.value.find((p) => p.name === info.default_provider) ?? availableProviders.value[0];
    if (pick) setModel(pick.name, pick.default_model, false);
  }

  async function loadListings(connectionId: string, withSubagents: boolean, modelsText: string): Promise<void> {
    const jobs: Promise<unknown>[] = [
      loadModels(connectionId).catch((err) => console.error(modelsText, err)),
      invoke<string[]>("list_available_skills", { connectionId }).then((v) => (availableSkills.value = v), () => undefined),
      invoke<ToolSummary[]>("list_available_tools", { connectionId }).then((v) => (availableTools.value = v), () => undefined),
      invoke<McpServerStatus[]>("list_mcp_server_statuses", { connectionId }).then((v) => (mcpServers.value = v), () => undefined),
    ];
    if (withSubagents) jobs.push(refreshSubagents());
    await Promise.all(jobs);
  }

  async function loadDefaultSkills(connectionId: string): Promise<void> {
    if (connectionId !== EMBEDDED) return;
    try {
      const cfg = await invoke<{ default_skills?: string[] | null }>("read_config_structured");
      defaultSkills.value = cfg.default_skills ?? [];
      for (const name of defaultSkills.value) {
        if (appliedDefaults.has(name)) continue;
        appliedDefaults.add(name);
        if (!selectedSkills.value.includes(name)) selectedSkills.value.push(name);
      }
    } catch (err) {
      console.error("Failed to load default skills:", err);
    }
  }

  async function refreshAgentInfo(): Promise<void> {
    const conn = infoConnection.value;
    await loadListings(conn, false, "Failed to refresh models:");
    await loadDefaultSkills(conn);
  }

  async function initAgentInfo(): Promise<void> {
    if (initialised) return;
    initialised = true;
    await listen("embedded:ready", () => {
      if (infoConnection.value === EMBEDDED) {
        refreshAgentInfo().catch((err) =>
          console.error("Failed to refresh agent info after embedded connection became ready:", err),
        );
      }
    });
    const conn = infoConnection.value;
    await loadListings(conn, true, "Failed to load models:");
    await loadDefaultSkills(conn);
    watch(infoConnection, () => {
      refreshAgentInfo().catch((err) => console.error("Failed to refresh agent info for session switch:", err));
    });
  }

  async function refreshSubagents(): Promise<void> {
    try {
      availableSubagents.value = await invoke<SubagentSummary[]>("list_subagents");
    } catch (err) {
      console.error("Failed to refresh subagents:", err);
    }
  }

  async function saveSubagent(name: string, content: string): Promise<void> {
    await invoke("save_subagent_content", { name, content });
    await refreshSubagents();
  }

  async function deleteSubagent(name: string): Promise<void> {
    await invoke("delete_subagent", { name });
    await refreshSubagents();
  }

  function getSubagentContent(name: string): Promise<string> {
    return invoke<string>("get_subagent_content", { name });
  }

  async function refreshSkills(): Promise<void> {
    try {
      availableSkills.value = await invoke<string[]>("list_available_skills", { connectionId: EMBEDDED });
    } catch (err) {
      console.error("Failed to refresh skills:", err);
    }
  }

  async function saveSkill(name: string, content: string): Promise<void> {
    await invoke("save_skill_content", { name, content });
    await refreshSkills();
  }

  async function deleteSkill(name: string): Promise<void> {
    await invoke("delete_skill", { name });
    await refreshSkills();
  }

  function getSkillContent(name: string): Promise<string> {
    return invoke<string>("get_skill_content", { name });
  }

  // A skill that is no longer offered leaves the selection, and a default one that
  // comes back later is applied again.
  watch(availableSkills, (skills) => {
    selectedSkills.value = selectedSkills.value.filter((s) => skills.includes(s));
    for (const name of [...appliedDefaults]) if (!skills.includes(name)) appliedDefaults.delete(name);
  });

  // The chips follow the selected session's skills whenever that list is replaced.
  watch(
    () => sessions.activeSession?.skills,
    (skills) => {
      if (skills) selectedSkills.value = [...skills];
    },
  );

  return {
    availableProviders,
    defaultProvider,
    availableSkills,
    availableTools,
    mcpServers,
    availableSubagents,
    selectedModel,
    selectedProvider,
    modelPicked,
    modelForNewSession,
    selectedSkills,
    defaultSkills,
    setModel,
    toggleSkill,
    removeSkill,
    refreshSubagents,
    saveSubagent,
    deleteSubagent,
    getSubagentContent,
    refreshSkills,
    saveSkill,
    deleteSkill,
    getSkillContent,
    initAgentInfo,
    refreshAgentInfo,
  };
});
