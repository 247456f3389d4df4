import { defineStore } from "pinia";
import { ref } from "vue";
import { errorText, invoke, listen } from "../lib/bridge";
import { EMBEDDED, type ConnectionInfo } from "../lib/types";
import { useSessionsStore } from "./sessions";

export const useConnectionsStore = defineStore("connections", () => {
  const connections = ref<ConnectionInfo[]>([]);
  const activeConnectionId = ref<string>(EMBEDDED);
  const error = ref<string | null>(null);
  const embeddedReady = ref(false);
  // Why the local agent is not running once its start failed; null otherwise.
  const embeddedFailure = ref<string | null>(null);
  const workDirs = ref<Record<string, string>>({});
  const workDirErrors = ref<Record<string, string>>({});
  const connectionErrors = ref<Record<string, string>>({});
  const workDirsInFlight = new Set<string>();
  let initialised = false;

  async function refreshConnections(): Promise<void> {
    try {
      const list = await invoke<ConnectionInfo[]>("list_connections");
      connections.value = list;
      const active = list.find((c) => c.isDefault);
      if (active) activeConnectionId.value = active.id;
    } catch (err) {
      console.error("Failed to list connections:", err);
    }
  }

  async function loadWorkDir(id: string): Promise<void> {
    if (id in workDirs.value || id in workDirErrors.value || workDirsInFlight.has(id)) return;
    workDirsInFlight.add(id);
    try {
      workDirs.value[id] = await invoke<string>("get_connection_work_dir", { connectionId: id });
    } catch (err) {
      workDirErrors.value[id] = errorText(err);
    } finally {
      workDirsInFlight.delete(id);
    }
  }

  function refreshWorkDir(id: string): Promise<void> {
    delete workDirs.value[id];
    delete workDirErrors.value[id];
    return loadWorkDir(id);
  }

  // After a connection appears or comes back: its sessions and directory, not awaited.
  function reloadConnection(id: string, sessionsText: string, workDirText: string): void {
    useSessionsStore()
      .loadSessionsForActiveConnection(id)
      .catch((err) => console.error(sessionsText, id, err));
    refreshWorkDir(id).catch((err) => console.error(workDirText, id, err));
  }

  async function addConnection(name: string, url: string, authToken: string | null): Promise<ConnectionInfo | null> {
    error.value = null;
    try {
      const info = await invoke<ConnectionInfo>("add_connection", { name, url, authToken: authToken ? authToken : null });
      await refreshConnections();
      reloadConnection(info.id, "Failed to list sessions for new connection:", "Failed to load work dir for new connection:");
      return info;
    } catch (err) {
      error.value = errorText(err);
      return null;
    }
  }

  // Remove and disconnect report alike: a failed command shows on the tab, and once
  // done, the connection's last dial failure is stale.
  async function dropConnection(command: "remove_connection" | "disconnect_connection", id: string): Promise<boolean> {
    error.value = null;
    try {
      await invoke(command, { id });
      delete connectionErrors.value[id];
      await refreshConnections();
      return true;
    } catch (err) {
      error.value = errorText(err);
      return false;
    }
  }

  function removeConnection(id: string): Promise<boolean> {
    return dropConnection("remove_connection", id);
  }

  async function setActiveConnection(id: string): Promise<boolean> {
    error.value = null;
    try {
      const info = await invoke<ConnectionInfo>("set_active_connection", { id });
      activeConnectionId.value = info.id;
      delete connectionErrors.value[id];
      await refreshConnections();
      reloadConnection(id, "Failed to list sessions for connection:", "Failed to load work dir for connection:");
      return true;
    } catch (err) {
      error.value = errorText(err);
      connectionErrors.value[id] = errorText(err);
      // A dial that failed may have dropped what was live: show what the backend now holds.
      await refreshConnections();
      return false;
    }
  }

  function disconnectConnection(id: string): Promise<boolean> {
    return dropConnection("disconnect_connection", id);
  }

  async function reconnectConnection(id: string): Promise<boolean> {
    try {
      await invoke<ConnectionInfo>("reconnect_connection", { id });
      delete connectionErrors.value[id];
      await refreshConnections();
      reloadConnection(id, "Failed to list sessions after reconnect:", "Failed to load work dir after reconnect:");
      return true;
    } catch (err) {
      connectionErrors.value[id] = errorText(err);
      await refreshConnections();
      return false;
    }
  }

  function onEmbeddedFailed(reason: string): void {
    embeddedFailure.value = reason;
    workDirErrors.value[EMBEDDED] = reason;
    refreshConnections().catch((err) => console.error("Failed to refresh connections after the local agent failed:", err));
  }

  // A page that loads after the failure finds the local agent listed but not
  // connected; the reason is what a command that needs it answers.
  async function learnEmbeddedFailure(): Promise<void> {
    try {
      await invoke<string>("get_connection_work_dir", { connectionId: EMBEDDED });
    } catch (err) {
      if (!embeddedReady.value) onEmbeddedFailed(errorText(err));
    }
  }

  function onEmbeddedReady(): void {
    embeddedReady.value = true;
    embeddedFailure.value = null;
    refreshConnections().catch((err) =>
      console.error("Failed to refresh connections after embedded connection became ready:", err),
    );
    refreshWorkDir(EMBEDDED).catch((err) =>
      console.error("Failed to load work dir after embedded connection became ready:", err),
    );
  }

  async function initConnections(): Promise<void> {
    if (initialised) return;
    initialised = true;
    // Listening before the first listing means a ready signal is either caught here
    // or already visible in the listing, never lost in between.
    await listen("embedded:ready", onEmbeddedReady);
    await listen("embedded:failed", onEmbeddedFailed);
    await refreshConnections();
    if (connections.value.some((c) => c.id === EMBEDDED && c.status === "disconnected")) await learnEmbeddedFailure();
    if (!embeddedReady.value && connections.value.some((c) => c.id === EMBEDDED && c.status === "connected")) {
      embeddedReady.value = true;
      // A lookup made before the agent was up may have failed; ask again now.
      refreshWorkDir(EMBEDDED).catch((err) =>
        console.error("Failed to load work dir after embedded connection became ready:", err),
      );
    }
    for (const c of connections.value) {
      if (c.kind === "remote_ws" && c.status === "disconnected") {
        void reconnectConnection(c.id);
      }
    }
  }

  return {
    connections,
    activeConnectionId,
    error,
    embeddedReady,
    embeddedFailure,
    workDirs,
    workDirErrors,
    connectionErrors,
    refreshConnections,
    loadWorkDir,
    refreshWorkDir,
    addConnection,
    removeConnection,
    setActiveConnection,
    disconnectConnection,
    reconnectConnection,
    initConnections,
  };
});
