// The one place where the page meets the backend. Everything else calls these
// functions, so another host (the window, the test harness) only has to install
// the global described in ui/README.md before the page's scripts run.

export type Unlisten = () => void;

// Down the bridge, in one ordered stream: a request's answer or an event.
type Incoming =
  | { id: number; ok: unknown }
  | { id: number; err: unknown }
  | { event: string; payload: unknown };

/**
 * What the host installs before the page's scripts run: `post` carries one request
 * {id, cmd, args} to the backend; the host calls `receive` with every answer and
 * event, as an object, in the order the backend produced them.
 */
export interface TarnwickHost {
  post(message: { id: number; cmd: string; args: Record<string, unknown> }): void;
  receive?: (message: Incoming) => void;
}

declare global {
  interface Window {
    __tarnwick?: TarnwickHost;
  }
}

const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
const handlers = new Map<string, Set<(payload: unknown) => void>>();
let nextId = 1;
let attached: TarnwickHost | null = null;

function receive(message: Incoming): void {
  if ("event" in message) {
    const set = handlers.get(message.event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(message.payload);
      } catch (err) {
        console.error(`Handler of ${message.event} failed:`, err);
      }
    }
    return;
  }
  const call = pending.get(message.id);
  if (!call) return;
  pending.delete(message.id);
  if ("err" in message) call.reject(message.err);
  else call.resolve(message.ok);
}

function host(): TarnwickHost {
  const h = window.__tarnwick;
  if (!h) throw new Error("the backend bridge is not installed");
  if (attached !== h) {
    h.receive = receive;
    attached = h;
  }
  return h;
}

/** Runs a command; resolves with its JSON result, rejects with its error value as sent. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const h = host();
    const id = nextId++;
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    h.post({ id, cmd, args });
  });
}

/** Completes once the handler is registered; events are dispatched in arrival order. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  host();
  const h = handler as (payload: unknown) => void;
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(h);
  return () => set.delete(h);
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

/**
 * An update the updater plug-in found, or null when the running version is
 * current. `rid` is the plug-in's handle for downloading that update.
 */
export interface UpdateInfo {
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
  rid: number;
}

export function checkForUpdate(): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>("plugin:updater|check", {});
}

/** Progress of an update's download, as the plug-in reports it. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

/**
 * Downloads, verifies and installs the update `rid`; resolves once installed.
 * The progress travels as the event "updater:download", which only the one
 * installation at a time produces.
 */
export async function downloadAndInstall(rid: number, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const unlisten = await listen<DownloadEvent>("updater:download", onEvent);
  try {
    await invoke<void>("plugin:updater|download_and_install", { rid });
  } finally {
    unlisten();
  }
}
