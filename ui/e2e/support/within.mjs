// The bound on a test's own waits (Playwright's waits carry their own).

/** What `work` (a promise, or a function making one) resolves with; rejects after `ms` naming `what`. */
export async function within(what, work, ms = 30_000) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`waited ${ms / 1000} s for ${what}`)), ms);
  });
  try {
    return await Promise.race([typeof work === "function" ? work() : work, limit]);
  } finally {
    clearTimeout(timer);
  }
}
