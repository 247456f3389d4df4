import { reactive } from "vue";
import { errorText } from "../../lib/bridge";

export interface NamedFileEditorOptions {
  getContent(name: string): Promise<string>;
  save(name: string, content: string): Promise<void>;
  remove(name: string): Promise<void>;
  validateName(name: string): string | null;
  template: string;
}

export interface NamedFileEditor {
  view: "list" | "edit";
  editingName: string;
  editingContent: string;
  error: string | null;
  isSaving: boolean;
  isNew: boolean;
  openEdit(name: string): Promise<void>;
  openNew(): void;
  handleSave(): Promise<void>;
  handleDelete(name: string): Promise<void>;
}

// The list-and-editor state of one file kind (skills, subagent profiles). It
// belongs to the settings view, so an open editor survives switching tabs.
export function useNamedFileEditor(options: NamedFileEditorOptions): NamedFileEditor {
  const state: NamedFileEditor = reactive({
    view: "list",
    editingName: "",
    editingContent: "",
    error: null,
    isSaving: false,
    isNew: false,
    async openEdit(name: string) {
      state.error = null;
      state.isNew = false;
      state.editingName = name;
      try {
        state.editingContent = await options.getContent(name);
        state.view = "edit";
      } catch (err) {
        console.error("Failed to open", name, err);
      }
    },
    openNew() {
      state.isNew = true;
      state.editingName = "";
      state.editingContent = options.template;
      state.error = null;
      state.view = "edit";
    },
    async handleSave() {
      const name = state.editingName.trim();
      const invalid = options.validateName(name);
      if (invalid) {
        state.error = invalid;
        return;
      }
      state.isSaving = true;
      state.error = null;
      try {
        await options.save(name, state.editingContent);
        state.view = "list";
      } catch (err) {
        state.error = errorText(err);
      } finally {
        state.isSaving = false;
      }
    },
    async handleDelete(name: string) {
      try {
        await options.remove(name);
        if (state.editingName === name) state.view = "list";
      } catch (err) {
        state.error = errorText(err);
      }
    },
  });
  return state;
}
