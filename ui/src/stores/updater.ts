import { defineStore } from "pinia";
import { ref } from "vue";
import { checkForUpdate, downloadAndInstall, errorText, relaunch, type UpdateInfo } from "../lib/bridge";

let checked = false;

export const useUpdaterStore = defineStore("updater", () => {
  const isOpen = ref(false);
  const isDownloading = ref(false);
  const downloadProgress = ref(0);
  const error = ref<string | null>(null);
  const update = ref<UpdateInfo | null>(null);

  // Once per page load: a dismissed update is offered again only at the next start.
  async function checkForUpdates(): Promise<void> {
    if (checked) return;
    checked = true;
    try {
      const found = await checkForUpdate();
      if (found) {
        update.value = found;
        isOpen.value = true;
      }
    } catch (err) {
      console.error("update check failed", err);
    }
  }

  async function installUpdate(): Promise<void> {
    const found = update.value;
    if (!found) return;
    isDownloading.value = true;
    downloadProgress.value = 0;
    error.value = null;
    let total = 0;
    let received = 0;
    try {
      await downloadAndInstall(found.rid, (e) => {
        if (e.event === "Started") total = e.data.contentLength ?? 0;
        else if (e.event === "Progress") {
          received += e.data.chunkLength;
          // Without a known length the bar stays empty until the end.
          downloadProgress.value = total > 0 ? Math.min(received / total, 1) : 0;
        } else if (e.event === "Finished") downloadProgress.value = 1;
      });
      await relaunch();
    } catch (err) {
      error.value = errorText(err);
      isDownloading.value = false;
    }
  }

  function dismiss(): void {
    isOpen.value = false;
  }

  return { isOpen, isDownloading, downloadProgress, error, update, checkForUpdates, installUpdate, dismiss };
});
