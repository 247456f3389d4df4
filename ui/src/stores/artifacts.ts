import { defineStore } from "pinia";
import { computed, ref } from "vue";
import { errorText, invoke } from "../lib/bridge";
import { buildArtifactTree, isAtOrBelow, type ArtifactEntry, type ArtifactPreview } from "../lib/artifacts";
import { router } from "../router";

export const useArtifactsStore = defineStore("artifacts", () => {
  const entries = ref<ArtifactEntry[]>([]);
  const tree = computed(() => buildArtifactTree(entries.value));
  const isLoading = ref(false);
  const error = ref<string | null>(null);
  const selectedPath = ref<string | null>(null);
  const previewContent = ref<ArtifactPreview | null>(null);
  const isPreviewLoading = ref(false);
  const previewError = ref<string | null>(null);

  function openArtifacts(): void {
    void router.push({ name: "artifacts" });
  }

  async function refreshArtifacts(): Promise<void> {
    isLoading.value = true;
    error.value = null;
    try {
      entries.value = await invoke<ArtifactEntry[]>("list_artifacts");
    } catch (err) {
      error.value = errorText(err);
    } finally {
      isLoading.value = false;
    }
  }

  async function selectArtifact(path: string): Promise<void> {
    selectedPath.value = path;
    previewContent.value = null;
    previewError.value = null;
    isPreviewLoading.value = true;
    try {
      const preview = await invoke<ArtifactPreview>("read_artifact", { path });
      // An answer for a file the user has since left would show under the wrong header.
      if (selectedPath.value === path) previewContent.value = preview;
    } catch (err) {
      if (selectedPath.value === path) previewError.value = errorText(err);
    } finally {
      if (selectedPath.value === path) isPreviewLoading.value = false;
    }
  }

  /** Rejects with the backend's failure and changes nothing then. */
  async function deleteArtifact(path: string): Promise<void> {
    await invoke("delete_artifact", { path });
    entries.value = entries.value.filter((e) => !isAtOrBelow(e.path, path));
    if (selectedPath.value !== null && isAtOrBelow(selectedPath.value, path)) {
      selectedPath.value = null;
      previewContent.value = null;
    }
  }

  return {
    entries,
    tree,
    isLoading,
    error,
    selectedPath,
    previewContent,
    isPreviewLoading,
    previewError,
    openArtifacts,
    refreshArtifacts,
    selectArtifact,
    deleteArtifact,
  };
});
