import { createRouter, createWebHashHistory } from "vue-router";

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: "/", name: "chat", component: () => import("./views/chat/ChatView.vue") },
    { path: "/settings", name: "settings", component: () => import("./views/settings/SettingsView.vue") },
    { path: "/artifacts", name: "artifacts", component: () => import("./views/artifacts/ArtifactsView.vue") },
  ],
});
