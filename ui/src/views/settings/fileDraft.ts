import { reactive, watch } from "vue";

export interface FileDraft {
  draft: string;
  /** True for a moment after the file's path went to the clipboard. */
  copied: boolean;
  /** Drops unsaved edits for the stored text. */
  reset(): void;
  copyPath(path: string): Promise<void>;
}

// The unsaved text of one file edited whole (the system prompt, config.toml).
// Every reload of the stored text replaces the draft.
export function useFileDraft(stored: () => string): FileDraft {
  const state: FileDraft = reactive({
    draft: "",
    copied: false,
    reset() {
      state.draft = stored();
    },
    async copyPath(path: string) {
      try {
        await navigator.clipboard.writeText(path);
      } catch (err) {
        console.error("Failed to copy path:", err);
        return;
      }
      state.copied = true;
      setTimeout(() => (state.copied = false), 1500);
    },
  });
  watch(stored, (text) => (state.draft = text), { immediate: true });
  return state;
}
