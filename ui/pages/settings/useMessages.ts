import { useEffect, useState } from "react";

const MESSAGE_MS = 5000;

/** A card's error and success messages: 5 s after the last change to either, both are cleared. */
export function useMessages() {
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  useEffect(() => {
    if (!error && !success) return;
    const timer = setTimeout(() => {
      setError(null);
      setSuccess(null);
    }, MESSAGE_MS);
    return () => clearTimeout(timer);
  }, [error, success]);
  return { error, setError, success, setSuccess };
}
