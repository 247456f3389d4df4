// Class lists the settings tabs share, so their controls look alike.
export const btnPrimary =
  "inline-flex items-center justify-center gap-1.5 rounded-md bg-primary px-3 py-1.5 text-sm font-medium text-primary-foreground hover:opacity-90 disabled:pointer-events-none disabled:opacity-50";
export const btnOutline =
  "inline-flex items-center justify-center gap-1.5 rounded-md border px-3 py-1.5 text-sm font-medium hover:bg-accent disabled:pointer-events-none disabled:opacity-50";
export const btnGhost =
  "inline-flex items-center justify-center gap-1.5 rounded-md px-2 py-1.5 text-sm hover:bg-accent disabled:pointer-events-none disabled:opacity-50";
export const btnIcon = "inline-flex items-center justify-center rounded-md p-1.5 hover:bg-accent disabled:opacity-40";
export const field =
  "w-full rounded-md border border-input bg-transparent px-3 py-1.5 text-sm outline-none placeholder:text-muted-foreground focus:border-ring";
export const editor =
  "min-h-[16rem] w-full flex-1 resize-none rounded-md border border-input bg-transparent p-3 font-mono text-xs leading-relaxed outline-none focus:border-ring";
export const caption = "text-sm font-medium";
export const note = "text-xs text-muted-foreground";
export const errorLine = "text-sm text-red-400";
