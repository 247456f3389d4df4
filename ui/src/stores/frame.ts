import { defineStore } from "pinia";
import { ref, watch } from "vue";
import { sidebarCookie, sidebarOpenFromCookie } from "../lib/format";

// The sidebar's open state belongs to the frame, so it survives the views that hide
// the sidebar; it is the one thing the page keeps across launches.
export const useFrameStore = defineStore("frame", () => {
  const open = ref(sidebarOpenFromCookie(document.cookie));
  const overlayOpen = ref(false);
  const query = window.matchMedia("(max-width: 768px)");
  const narrow = ref(query.matches);
  query.addEventListener("change", (e) => (narrow.value = e.matches));

  watch(open, (v) => {
    document.cookie = sidebarCookie(v);
  });

  function toggleSidebar(): void {
    if (narrow.value) overlayOpen.value = !overlayOpen.value;
    else open.value = !open.value;
  }

  function closeOverlay(): void {
    if (narrow.value) overlayOpen.value = false;
  }

  return { open, overlayOpen, narrow, toggleSidebar, closeOverlay };
});
