// Pages holding unsaved work register a question here. The sidebar asks every registered question before it
// leaves the page; the window asks through the page's beforeunload (see `useUnsavedWork`).
import { useEffect } from "react";

/** Answers true when the page may be left. */
export type LeaveQuestion = () => Promise<boolean>;

const questions = new Set<LeaveQuestion>();

export function addLeaveQuestion(question: LeaveQuestion): () => void {
  questions.add(question);
  return () => {
    questions.delete(question);
  };
}

export function hasLeaveQuestions(): boolean {
  return questions.size > 0;
}

/** Asks each registered question in turn; the first "no" keeps the page. */
export async function mayLeave(): Promise<boolean> {
  for (const question of [...questions]) {
    if (!(await question())) return false;
  }
  return true;
}

/**
 * While `unsaved` holds: leaving through the sidebar asks `question` first, and closing or reloading the window
 * asks through the browser's (or the desktop window's) own beforeunload question.
 */
export function useUnsavedWork(unsaved: boolean, question: LeaveQuestion): void {
  useEffect(() => {
    if (!unsaved) return;
    const remove = addLeaveQuestion(question);
    const onBeforeUnload = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      // Older engines ask only when a return value is set.
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", onBeforeUnload);
    return () => {
      remove();
      window.removeEventListener("beforeunload", onBeforeUnload);
    };
  }, [unsaved, question]);
}
