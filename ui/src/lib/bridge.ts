// The one place where the page meets the backend. Everything else calls these
// functions, so another host (the window, the test harness) only has to install
// the global described in ui/README.md before the page's scripts run.

export type Unlisten = () => void;

export interface TarnwickHost {
  /** Runs a command; resolves with its JSON result, rejects with its error value. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Registers a handler for a backend event; the result (or its promise) removes it. */
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    __TARNWICK__?: TarnwickHost;
  }
}

function host(): TarnwickHost {
  const h = window.__TARNWICK__;
  if (!h) throw new Error("the backend bridge is not installed");
  return h;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return host().invoke(cmd, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

/** Completes once the host has registered the handler. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return await host().listen(event, handler as (payload: unknown) => void);
}

/** A failed command's error value as the text the page shows. */
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err === undefined) return "undefined";
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

// The shell's own plug-ins travel over the same bridge under their qualified names.

export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}

export function exitApp(code = 0): Promise<void> {
  return invoke<void>("plugin:process|exit", { code });
}

export function relaunch(): Promise<void> {
  return invoke<void>("plugin:process|restart", {});
}

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version", {});
}

/** An update the updater plug-in found, or null when the running version is current. */
export interface UpdateInfo {
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
}

export function checkForUpdate(): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>("plugin:updater|check", {});
}
