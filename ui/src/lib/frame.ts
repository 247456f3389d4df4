// Work that only shows on screen is done at most once per animation frame, however
// many events changed its input in between.
const pending = new Set<() => void>();
let scheduled = false;

function flush(): void {
  scheduled = false;
  const jobs = [...pending];
  pending.clear();
  for (const job of jobs) job();
}

export function onNextFrame(job: () => void): void {
  pending.add(job);
  if (!scheduled) {
    scheduled = true;
    requestAnimationFrame(flush);
  }
}

export function cancelFrameJob(job: () => void): void {
  pending.delete(job);
}
