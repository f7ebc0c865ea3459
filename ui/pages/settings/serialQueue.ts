/**
 * Runs the page's saves and folder-watch starts one after another, in the order they were asked for, so the
 * store ends with the last value and the watch on the last folder however the core orders its answers.
 * Each task still reports its own outcome; a failed task does not stop the ones behind it.
 */
export function createSerialQueue() {
  let tail: Promise<unknown> = Promise.resolve();
  return function enqueue<T>(task: () => Promise<T>): Promise<T> {
    const run = tail.then(task, task);
    tail = run.catch(() => undefined);
    return run;
  };
}

export type SerialQueue = ReturnType<typeof createSerialQueue>;
