// Pages holding unsaved work register a question here. The sidebar asks every registered question before it
// leaves the page, and the desktop window before it closes; a browser asks through the page's beforeunload.
import { useEffect } from "react";

import { inDesktopWindow } from "../api/bridge";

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

declare global {
  interface Window {
    /** Asked by the desktop window before it closes; the window closes on true. */
    velnorMayClose?: () => Promise<boolean>;
  }
}

/** Lets the desktop window ask the registered questions before it closes. */
export function answerWindowClose(): void {
  window.velnorMayClose = mayLeave;
}

/**
 * While `unsaved` holds: leaving through the sidebar or closing the desktop window asks `question` first, and
 * closing or reloading a browser tab asks the browser's own beforeunload question.
 */
export function useUnsavedWork(unsaved: boolean, question: LeaveQuestion): void {
  useEffect(() => {
    if (!unsaved) return;
    const remove = addLeaveQuestion(question);
    if (inDesktopWindow()) return remove;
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
